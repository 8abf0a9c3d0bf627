# The dBASE table module and TALLYRO's table outputs (detail table, HOTFILES), with
# their tests. Included by analyser/CMakeLists.txt; paths are absolute so that the
# file can be included from anywhere.
if(NOT TARGET xbase)
  add_library(xbase STATIC ${CMAKE_SOURCE_DIR}/analyser/xbase.cpp)
  target_link_libraries(xbase PUBLIC platform_safe_output)

  add_library(tallyro_dbase STATIC
    ${CMAKE_SOURCE_DIR}/analyser/dbase_output.cpp
    ${CMAKE_SOURCE_DIR}/analyser/hotfiles.cpp
    ${CMAKE_SOURCE_DIR}/analyser/shown_name.cpp)
  target_link_libraries(tallyro_dbase PUBLIC xbase suite_base)

  # Test helpers: a scratch directory per test and the independent Perl reader.
  suite_test(xbase_test
    SOURCES ${CMAKE_SOURCE_DIR}/analyser/xbase_test.cpp
    LIBS xbase)
  suite_test(dbase_output_test
    SOURCES ${CMAKE_SOURCE_DIR}/analyser/dbase_output_test.cpp
            ${CMAKE_SOURCE_DIR}/analyser/hotfiles_test.cpp
    LIBS tallyro_dbase)
endif()
