# The status views read what the advisor stand-in publishes; the process
# tests run the built executable as a dashboard.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_dashboard PRIVATE advisor_sim_lib)
endif()
add_dependencies(test_dashboard PelmoraEngine)
# The paper run starts a live daemon, which the start-up gate refuses while
# any other runs on the machine: it runs alone, not beside the other suites.
add_test(NAME PaperRunAlone COMMAND test_dashboard --gtest_filter=PaperRun.*:-PaperRun.TheOffHoursRecipe*)
set_tests_properties(PaperRunAlone PROPERTIES RUN_SERIAL TRUE ENVIRONMENT PELMORA_RUN_ALONE=1 TIMEOUT 300
                     FIXTURES_REQUIRED installation_watch)
# The README's off-hours recipe (a clock 13 hours ahead) polled for three
# minutes: alone for the same reason.
add_test(NAME OffHoursRecipeAlone COMMAND test_dashboard --gtest_filter=PaperRun.TheOffHoursRecipe*)
set_tests_properties(OffHoursRecipeAlone PROPERTIES RUN_SERIAL TRUE ENVIRONMENT PELMORA_RUN_ALONE=1 TIMEOUT 420
                     FIXTURES_REQUIRED installation_watch)
