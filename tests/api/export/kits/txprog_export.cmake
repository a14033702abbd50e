# The TX16Wx program export: its request, names, file set and 16-bit
# reduction in process, and the route end to end against the real backend
# on sox-made samples.
if(TARGET qm_api)
  qm_test(qm_api_txprog_export_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/txprog_export_test.cpp
    DEPS qm_api)
  qm_test(qm_api_txprog_export_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/txprog_export_e2e_test.cpp
    DEPS qm_api PkgConfig::SNDFILE pugixml::pugixml)
endif()
