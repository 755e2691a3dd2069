# The loopback call drives coroutines with the tests' event-loop helpers.
target_sources(rtc_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
