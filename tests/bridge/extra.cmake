# The bridge suite also drives the advisor stand-in, in-process and as a program.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_bridge PRIVATE advisor_sim_lib)
  add_dependencies(test_bridge advisor-sim)
endif()
