# HEIC pictures for the shrinking tests are made with libheif; the shared
# picture builders also reach for libjpeg and zlib.
find_package(JPEG REQUIRED)
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF ZLIB::ZLIB JPEG::JPEG)
target_compile_definitions(${exe} PRIVATE LK_ATTACH_SHOTS="${CMAKE_BINARY_DIR}/screenshots/attachments")
target_compile_definitions(${exe} PRIVATE LK_TEST_VERSION="${PROJECT_VERSION}")
