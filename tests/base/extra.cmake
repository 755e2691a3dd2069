# Data files that base tests read (the Russian table's key list).
target_compile_definitions(${exe} PRIVATE LK_BASE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
# The shrinking tests make HEIC and JPEG pictures with the shared picture builders.
find_package(JPEG REQUIRED)
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF ZLIB::ZLIB JPEG::JPEG)
