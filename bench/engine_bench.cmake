# The engine's paths run against the test server and drive coroutines with the tests' helpers.
target_link_libraries(engine_bench PRIVATE lk_test_server)
target_sources(engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
