# The voice rows run against the test server.
target_link_libraries(media_bench PRIVATE lk_test_server)
