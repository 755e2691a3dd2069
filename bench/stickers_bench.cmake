# run() and waitUntil() of the tests drive the loaders here.
target_sources(stickers_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
