# Panel screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_STICKER_SHOTS="${CMAKE_BINARY_DIR}/screenshots/stickers")
