# Chat view screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_CONVERSATION_SHOTS="${CMAKE_BINARY_DIR}/screenshots/conversation")
