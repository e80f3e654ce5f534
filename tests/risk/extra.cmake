# The risk suite governs the plans built from what the advisor stand-in publishes.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_risk PRIVATE advisor_sim_lib)
endif()
