# Two call controllers talk through the test server and drive coroutines with the tests' helpers.
target_link_libraries(calls_bench PRIVATE lk_test_server)
target_sources(calls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
