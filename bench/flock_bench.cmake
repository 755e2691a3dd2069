# The poll benchmark talks to a beacon relay of the test server.
target_link_libraries(flock_bench PRIVATE lk_test_server)
