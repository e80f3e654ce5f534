# The authoring suite audits and runs generated plug-ins through the real
# plug-in host, and runs one pipeline cycle of the built executable.
add_dependencies(test_authoring PelmoraEngine)
if(TARGET pelmora-plugin-host)
  add_dependencies(test_authoring pelmora-plugin-host)
endif()
