# VIGILUX's logic: interception, log buffer, resident control. It links the capture-log
# format and the suite's exit conventions only; each platform supplies DosServices.
add_library(capture_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/io_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resident.cpp)
target_link_libraries(capture_core PUBLIC capture_log suite_base)

if(TARGET platform_sim_dos)
  suite_test(capture_core_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/io_filter_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/log_buffer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/resident_test.cpp
    LIBS capture_core platform_sim_dos)
endif()
