# The export reads its chats from the test server and waits with the tests' helpers.
target_link_libraries(settings_pages_bench PRIVATE lk_test_server)
target_sources(settings_pages_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
