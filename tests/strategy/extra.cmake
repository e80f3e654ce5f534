# The strategy suite runs plug-in modules through the real plug-in host.
if(TARGET pelmora-plugin-host)
  add_dependencies(test_strategy pelmora-plugin-host)
endif()
