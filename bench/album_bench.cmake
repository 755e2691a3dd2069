# The viewer loads its photos from the test server and waits with the tests' helpers.
target_link_libraries(album_bench PRIVATE lk_test_server)
target_sources(album_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
