# The app started as tools/run starts it, against larkspur-devserver.
add_test(NAME dev_run
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/core/dev_run.sh $<TARGET_FILE:Larkspur> $<TARGET_FILE:larkspur-devserver>)
set_tests_properties(dev_run PROPERTIES TIMEOUT 60
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lk-no-bus")
add_dependencies(${exe} Larkspur larkspur-devserver)
