# The chat info screen against the test server, with the tests' coroutine helpers.
target_link_libraries(chat_info_bench PRIVATE lk_test_server)
target_sources(chat_info_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
