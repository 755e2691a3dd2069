target_link_libraries(${name} PRIVATE larkspur_shell)
