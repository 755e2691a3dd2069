# Chat list screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_HOME_SHOTS="${CMAKE_BINARY_DIR}/screenshots/home")
