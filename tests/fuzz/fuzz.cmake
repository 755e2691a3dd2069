# The libFuzzer targets (fuzz/CMakeLists.txt), built with clang when it is
# found, against this build's App. "fuzz_smoke" runs each for a fixed number
# of inputs from its seeds; longer runs: build/fuzz/fuzz_<name> -max_total_time=600.
# Not beside a sanitizer build of App: two sanitizer runtimes do not mix.
find_program(LK_CLANGXX NAMES clang++ clang++-14)
if(LK_CLANGXX AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  include(ExternalProject)
  ExternalProject_Add(lk_fuzz
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${LK_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DLK_SOURCE=${PROJECT_SOURCE_DIR} -DLK_APP=$<TARGET_FILE:App> -DLK_APP_DIR=$<TARGET_FILE_DIR:App>
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 4
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS App lk_engines)
  add_test(NAME fuzz_smoke
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/smoke.sh ${CMAKE_BINARY_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds)
  set_tests_properties(fuzz_smoke PROPERTIES TIMEOUT 600)
endif()
