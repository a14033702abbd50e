# The hardware sampling stream against a stand-in capture worker.
if(TARGET qm_api)
  qm_test(qm_api_hardware_stream_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_stream_test.cpp
    DEPS qm_api)
endif()
