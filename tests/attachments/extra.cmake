# HEIC pictures for the shrinking tests are made with libheif; the shared
# picture builders also reach for libjpeg and zlib.
find_package(JPEG REQUIRED)
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF ZLIB::ZLIB JPEG::JPEG)
