# The shared export steps alone.
if(TARGET qm_api)
  qm_test(qm_api_export_steps_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_steps_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
