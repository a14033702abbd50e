# The hardware capture's cancel route against stand-in worker processes.
if(TARGET qm_api)
  qm_test(qm_api_hardware_cancel_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_cancel_test.cpp
    DEPS qm_api)
endif()
