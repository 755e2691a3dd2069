# The gallery page for the screenshot test; zlib and libheif to make test files.
target_link_libraries(${exe} PRIVATE lk_gallery ZLIB::ZLIB PkgConfig::HEIF)
