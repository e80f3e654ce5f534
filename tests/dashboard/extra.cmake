# The status views read what the advisor stand-in publishes; the process
# tests run the built executable as a dashboard.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_dashboard PRIVATE advisor_sim_lib)
endif()
add_dependencies(test_dashboard PelmoraEngine)
