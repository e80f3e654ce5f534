# The status views read what the advisor stand-in publishes.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_dashboard PRIVATE advisor_sim_lib)
endif()
