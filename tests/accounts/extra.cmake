# Welcome, sign-in and join screenshots land here.
target_compile_definitions(${exe} PRIVATE LK_ACCOUNTS_SHOTS="${CMAKE_BINARY_DIR}/screenshots/accounts")
