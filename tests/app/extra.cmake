# The entry suite also runs the built executable end to end, the pipeline
# daemon against the advisor stand-in among them; the market interpreter
# tool reads its bars from the running advisor stand-in.
add_dependencies(test_app PelmoraEngine)
if(TARGET advisor-sim)
  add_dependencies(test_app advisor-sim)
endif()
