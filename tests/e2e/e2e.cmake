# The real larkspur on a private Xvfb display, signed in to larkspur-devserver.
add_test(NAME e2e_home
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_home.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_home PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Joining by invitation from the welcome screen, against larkspur-devserver.
add_test(NAME e2e_join
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_join.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_join PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Signing in through the welcome and sign-in screens, then a second start signed in.
add_test(NAME e2e_login
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_login.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_login PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Sending a typed text to Bob and to the sealed group, against larkspur-devserver's request log.
add_test(NAME e2e_send
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_send.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_send PROPERTIES TIMEOUT 120
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Placing, declining and ending a call from Bob's chat, against larkspur-devserver.
add_test(NAME e2e_call
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_call.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_call PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Joining a group call from its ring and leaving it, against larkspur-devserver.
add_test(NAME e2e_group_call
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_group_call.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
# Call media starts slowly on a loaded machine: the call tests run alone.
set_tests_properties(e2e_group_call PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Two instances on one dev server: alice's text reaches bob's open chat live, bob's reaction reaches alice.
add_test(NAME e2e_two
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_two.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_two PROPERTIES TIMEOUT 180
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")

# Both themes as a user sees them: the bubble, the message menu and the attachment panel.
add_test(NAME e2e_theme
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_theme.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
          $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(e2e_theme PROPERTIES TIMEOUT 180
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")
