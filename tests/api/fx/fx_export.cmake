# The processed-sample export against a stand-in rack.
if(TARGET qm_api)
  qm_test(qm_api_fx_export_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_export_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
