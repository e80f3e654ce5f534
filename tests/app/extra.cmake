# The entry suite also runs the built executable once, end to end.
add_dependencies(test_app PelmoraEngine)
target_compile_definitions(test_app PRIVATE PELMORA_ENGINE_PATH="$<TARGET_FILE:PelmoraEngine>")
