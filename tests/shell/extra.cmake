target_link_libraries(${exe} PRIVATE larkspur_shell)

# Under Xvfb: start larkspur, grab the screen, and look for the drawn title bar.
add_executable(lk_grab_screen ${CMAKE_CURRENT_SOURCE_DIR}/shell/grab_screen.cpp)
target_link_libraries(lk_grab_screen PRIVATE Qt6::Gui lk_warnings)
add_test(NAME shell_xvfb
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shell/xvfb_screenshot.sh
          $<TARGET_FILE:Larkspur> $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots/larkspur.png)
set_tests_properties(shell_xvfb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")
