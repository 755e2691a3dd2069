# The codec tests call lk_codec2 directly, compare with libcodec2 itself, and
# bind stand-in libraries: one whose exports refuse, and zlib (no exports).
add_library(lk_codec2_refusing SHARED ${CMAKE_CURRENT_LIST_DIR}/refusing_codec2.c)
add_dependencies(${exe} lk_codec2_refusing)
target_link_libraries(${exe} PRIVATE lk_codec2 PkgConfig::CODEC2 ZLIB::ZLIB)
target_compile_definitions(${exe} PRIVATE LK_REFUSING_CODEC2="$<TARGET_FILE:lk_codec2_refusing>")
add_test(NAME codec2_exports
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:lk_codec2> -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake)
# The fake Bluetooth central the radio drivers' tests run on.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_ble.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_ble.h)
target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
# The simulated MeshCore radio on the fake central.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_meshcore.cpp ${CMAKE_CURRENT_LIST_DIR}/sim_meshcore.h)
# The simulated TALV radio on the fake central.
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sim_talv.cpp ${CMAKE_CURRENT_LIST_DIR}/sim_talv.h)
# Where the radio and beacons page tests save their pictures.
target_compile_definitions(${exe} PRIVATE LK_RADIO_SHOTS="${CMAKE_BINARY_DIR}/screenshots/radio")
