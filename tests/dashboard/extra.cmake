# The process tests run the built executable as a dashboard.
add_dependencies(test_dashboard PelmoraEngine)
