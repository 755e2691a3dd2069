# HEIC pictures for the shrinking tests are made with libheif.
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF)
