# The entry suite also runs the built executable once, end to end.
add_dependencies(test_app PelmoraEngine)
