# The direct side calls libcodec2 itself; the speech signal is shared with the tests.
target_link_libraries(${name} PRIVATE PkgConfig::CODEC2)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
