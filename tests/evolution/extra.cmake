# The training suite also runs the built executable as the training child.
add_dependencies(test_evolution PelmoraEngine)
