# TALLYRO's command table and program texts, linked into the analyser.
if(NOT TARGET tallyro_cmd)
  add_library(tallyro_cmd STATIC ${CMAKE_SOURCE_DIR}/analyser/tallyro_cmd.cpp)
  target_link_libraries(tallyro_cmd PUBLIC commandline)
endif()
