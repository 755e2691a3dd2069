# Card screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_MUSIC_SHOTS="${CMAKE_BINARY_DIR}/screenshots/music")
