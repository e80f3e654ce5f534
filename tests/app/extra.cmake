# The entry suite also runs the built executable end to end, the pipeline
# daemon against the advisor stand-in among them; the market interpreter
# tool reads its bars from the running advisor stand-in.
add_dependencies(test_app PelmoraEngine)
# The market tools read their bars, snapshots and calendar from the running
# advisor stand-in.
if(TARGET advisor-sim)
  add_dependencies(test_app advisor-sim)
endif()
# The GARCH tool reads its bars from the advisor stand-in's published files.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_app PRIVATE advisor_sim_lib)
endif()
# The update kill test kills its driver at each file operation of an update.
add_dependencies(test_app pelmora_fileop_kill)
target_compile_definitions(test_app PRIVATE PELMORA_FILEOP_KILL_SHIM="$<TARGET_FILE:pelmora_fileop_kill>")
