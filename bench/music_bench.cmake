# The generated tones and tags of the test server's music routes.
target_link_libraries(music_bench PRIVATE lk_test_server)
target_sources(music_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
