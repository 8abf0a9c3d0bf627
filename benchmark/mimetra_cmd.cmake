# MIMETRA's command table and program texts, linked into the benchmark.
if(NOT TARGET mimetra_cmd)
  add_library(mimetra_cmd STATIC ${CMAKE_SOURCE_DIR}/benchmark/mimetra_cmd.cpp)
  target_link_libraries(mimetra_cmd PUBLIC commandline)
endif()
