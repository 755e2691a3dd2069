# Lock, key, link and QR screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_COMMUNITIES_SHOTS="${CMAKE_BINARY_DIR}/screenshots/communities")

# Two apps on simulated MeshCore radios: the fake Bluetooth central and the radio.
target_sources(${exe} PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../radio/fake_ble.cpp ${CMAKE_CURRENT_LIST_DIR}/../radio/fake_ble.h
  ${CMAKE_CURRENT_LIST_DIR}/../radio/sim_meshcore.cpp ${CMAKE_CURRENT_LIST_DIR}/../radio/sim_meshcore.h)
