# HEIC pictures for the shrinking tests are made with libheif.
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF)
target_compile_definitions(${exe} PRIVATE LK_ATTACH_SHOTS="${CMAKE_BINARY_DIR}/screenshots/attachments")
target_compile_definitions(${exe} PRIVATE LK_TEST_VERSION="${PROJECT_VERSION}")
