# The gallery page for the screenshot test; zlib and libheif to make test files.
target_link_libraries(${exe} PRIVATE lk_gallery ZLIB::ZLIB PkgConfig::HEIF)
# Wallpaper screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_WALLPAPER_SHOTS="${CMAKE_BINARY_DIR}/screenshots/wallpapers")
