# The plug-in signal tests run one plug-in through the real plug-in host.
if(TARGET pelmora-plugin-host)
  add_dependencies(test_routing pelmora-plugin-host)
endif()
