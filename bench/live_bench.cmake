# The app's window against the test server: the shell's window, the server's routes and the tests' helpers.
target_link_libraries(live_bench PRIVATE lk_test_server larkspur_shell)
target_include_directories(live_bench PRIVATE ${PROJECT_SOURCE_DIR}/shell)
target_sources(live_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_support.cpp)
