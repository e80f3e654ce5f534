# The strategy suite runs plug-in modules through the real plug-in host.
if(TARGET pelmora-plugin-host)
  add_dependencies(test_strategy pelmora-plugin-host)
  target_compile_definitions(test_strategy PRIVATE PELMORA_PLUGIN_HOST_PATH="$<TARGET_FILE:pelmora-plugin-host>")
endif()
