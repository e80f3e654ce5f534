# The daemon's tests drive the position book's trader state against the
# advisor stand-in in-process.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_pipeline PRIVATE advisor_sim_lib)
endif()
# Dispatch meets the rules the learning store's own rings applied.
target_link_libraries(test_pipeline PRIVATE pelmora_learning)
