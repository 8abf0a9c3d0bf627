# llist and parsecmd, with the output-file prompt: the command-line library of TALLYRO and MIMETRA.
add_library(commandline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/llist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parsecmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp)
target_link_libraries(commandline PUBLIC suite_base)

# The two programs' command tables. Declared here until the analyser and benchmark
# folders include analyser/tallyro_cmd.cmake and benchmark/mimetra_cmd.cmake themselves.
if(NOT TARGET tallyro_cmd)
  include(${CMAKE_SOURCE_DIR}/analyser/tallyro_cmd.cmake)
endif()
if(NOT TARGET mimetra_cmd)
  include(${CMAKE_SOURCE_DIR}/benchmark/mimetra_cmd.cmake)
endif()

suite_test(commandline_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/llist_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parsecmd_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_file_test.cpp
  LIBS commandline tallyro_cmd mimetra_cmd platform_sim)

# Its own binary: it replaces the allocator to refuse chosen allocations.
suite_test(commandline_out_of_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/out_of_memory_test.cpp
  LIBS commandline tallyro_cmd platform_sim)
