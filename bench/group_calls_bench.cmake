# The group engine's links are answered over loopback and driven with the tests' helpers.
target_link_libraries(group_calls_bench PRIVATE lk_test_server)
target_sources(group_calls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
