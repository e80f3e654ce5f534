# The strategy suite runs plug-in modules through the real plug-in host, also
# started by test helpers under other conditions (support/plugin_host_wrapper.cpp;
# their paths reach the tests through support/build_paths).
if(TARGET pelmora-plugin-host)
  add_dependencies(test_strategy pelmora-plugin-host)
  foreach(helper refuses_namespaces leaves_root rootless)
    string(REPLACE "_" "-" name "plugin-host-${helper}")
    string(TOUPPER "WRAPPER_${helper}" mode)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/support/plugin_host_wrapper.cpp)
    target_link_libraries(${name} PRIVATE PkgConfig::SECCOMP)
    target_compile_definitions(${name} PRIVATE ${mode} PELMORA_PLUGIN_HOST_PATH="$<TARGET_FILE:pelmora-plugin-host>")
    add_dependencies(test_strategy ${name})
  endforeach()
endif()
