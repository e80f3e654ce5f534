# The upload tool's tests run the built executable.
add_dependencies(test_control PelmoraEngine)
