# The bridge suite also drives the advisor stand-in, in-process and as a program.
if(TARGET advisor_sim_lib)
  target_link_libraries(test_bridge PRIVATE advisor_sim_lib)
  add_dependencies(test_bridge advisor-sim)
endif()
# Expected files of recorded runs.
target_compile_definitions(test_bridge PRIVATE PELMORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/bridge")
# The kill tests preload a library that kills their driver process at the
# n-th file operation under the test's folder (tests/CMakeLists.txt).
add_dependencies(test_bridge pelmora_fileop_kill)
target_compile_definitions(test_bridge PRIVATE PELMORA_FILEOP_KILL_SHIM="$<TARGET_FILE:pelmora_fileop_kill>")
