# Reaches AppState's private steps through the tests' peer.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
