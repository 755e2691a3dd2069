# The dev server itself is started by its tests.
add_dependencies(${exe} larkspur-devserver)
target_compile_definitions(${exe} PRIVATE LK_DEVSERVER="$<TARGET_FILE:larkspur-devserver>")
