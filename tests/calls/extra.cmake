# Call screen screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_CALL_SHOTS="${CMAKE_BINARY_DIR}/screenshots/calls")
# The private PulseAudio daemon of the device list test keeps its folders here.
target_compile_definitions(${exe} PRIVATE LK_PULSE_DIR="${CMAKE_BINARY_DIR}/tests/pulse")
# GLib's thread pool, which the thread count of ended calls lets go of.
target_link_libraries(${exe} PRIVATE PkgConfig::GST)
