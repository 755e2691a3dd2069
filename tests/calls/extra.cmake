# Call screen screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_CALL_SHOTS="${CMAKE_BINARY_DIR}/screenshots/calls")
