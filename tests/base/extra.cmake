# Data files that base tests read (the Russian table's key list).
target_compile_definitions(${exe} PRIVATE LK_BASE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
