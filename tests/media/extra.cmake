# Photo editor screenshots land here; libjpeg, libheif and zlib make the test pictures,
# GStreamer the test videos.
target_compile_definitions(${exe} PRIVATE LK_MEDIA_SHOTS="${CMAKE_BINARY_DIR}/screenshots/media")
find_package(JPEG REQUIRED)
target_link_libraries(${exe} PRIVATE PkgConfig::HEIF ZLIB::ZLIB JPEG::JPEG)
target_link_libraries(${exe} PRIVATE PkgConfig::GST)
# The private PulseAudio daemon of the sound tests keeps its folders here.
target_compile_definitions(${exe} PRIVATE LK_PULSE_DIR="${CMAKE_BINARY_DIR}/tests/pulse")
# Frames are made and sampled here (media/video_frame_sample.cpp), and the real
# player's frames read, with Qt Multimedia, which App loads only on first use.
target_link_libraries(${exe} PRIVATE lk_video_sample Qt6::Multimedia)
