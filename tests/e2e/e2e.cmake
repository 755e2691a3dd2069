# The real larkspur on a private Xvfb display, signed in to larkspur-devserver:
# lk_e2e(<name> <timeout> [<property> <value>]...) runs e2e/<name>.sh. The timeouts stop
# a hung run; a loaded machine takes several times the quiet one.
function(lk_e2e name timeout)
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${name}.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>
            $<TARGET_FILE:lk_grab_screen> ${CMAKE_BINARY_DIR}/screenshots)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} ${ARGN}
    ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")
endfunction()

# The home screen: Saved Messages, the card and the narrow layout.
lk_e2e(e2e_home 900)
# Joining by invitation from the welcome screen.
lk_e2e(e2e_join 900)
# Signing in through the welcome and sign-in screens, then a second start signed in.
lk_e2e(e2e_login 900 SKIP_RETURN_CODE 77)
# Sending a typed text to Bob and to the sealed group, against the dev server's request log.
lk_e2e(e2e_send 900)
# Call media starts slowly on a loaded machine: the call tests run alone.
# Placing, declining and ending a call from Bob's chat.
lk_e2e(e2e_call 900 RUN_SERIAL TRUE)
# Joining a group call from its ring and leaving it.
lk_e2e(e2e_group_call 900 RUN_SERIAL TRUE)
# Two instances on one dev server: alice's text reaches bob's open chat live, bob's reaction reaches alice.
lk_e2e(e2e_two 900)
# Two instances by radio through an outage of the dev server, converging once it is back.
lk_e2e(e2e_radio 1500)
# Both themes as a user sees them: the bubble, the message menu and the attachment panel.
lk_e2e(e2e_theme 900)
# A walk over every tab, settings page and chat screen in both themes against one dev server.
lk_e2e(e2e_walk 1500)
# Inside a chat: the emoji panel opens whole and closes, a single photo opens the viewer, a location is sent.
lk_e2e(e2e_chat 900)
