# suite_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [RUNS prog1 prog2] [INCLUDES dir])
# INCLUDES are folders of generated headers, taken as system headers: their warnings are
# not the project's.
# A GoogleTest binary registered with CTest. Tests that run the real programs name them
# under RUNS, so building the test builds them, and find them through SUITE_BIN_DIR;
# fixtures are found through SUITE_SOURCE_DIR.
function(suite_test name)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;RUNS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_INCLUDES)
    target_include_directories(${name} SYSTEM PRIVATE ${T_INCLUDES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_RUNS)
    add_dependencies(${name} ${T_RUNS})
  endif()
  target_compile_definitions(${name} PRIVATE
    SUITE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    SUITE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()

# suite_fuzzer(NAME SOURCES a.cpp LIBS lib1)
# A libFuzzer target; built only in the fuzz configuration (clang).
function(suite_fuzzer name)
  if(NOT SUITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
