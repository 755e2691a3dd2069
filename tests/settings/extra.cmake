# Security page screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_SETTINGS_SHOTS="${CMAKE_BINARY_DIR}/screenshots/settings")
