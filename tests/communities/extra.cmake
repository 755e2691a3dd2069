# Lock, key, link and QR screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_COMMUNITIES_SHOTS="${CMAKE_BINARY_DIR}/screenshots/communities")
