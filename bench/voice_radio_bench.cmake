# The speech signal and the WAV writer are shared with the tests.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
