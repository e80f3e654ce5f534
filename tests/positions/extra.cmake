# The position book's tests also drive the advisor stand-in in-process.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_positions PRIVATE advisor_sim_lib)
endif()
