# The Corvane export route in-process, with a recording writer.
if(TARGET qm_api)
  qm_test(qm_api_corvane_export_route_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/corvane_export_route_test.cpp
    DEPS qm_api)
endif()
