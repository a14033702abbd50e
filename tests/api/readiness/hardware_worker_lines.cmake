# The capture worker's output as lines, with its start-up guard.
if(TARGET qm_api)
  qm_test(qm_api_hardware_worker_lines_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_worker_lines_test.cpp
    DEPS qm_api)
endif()
