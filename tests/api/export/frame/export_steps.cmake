# The shared export steps alone.
if(TARGET qm_api)
  qm_test(qm_api_export_steps_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_steps_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
# Every export route against the real backend with a source holding a sample
# that is no number.
if(TARGET qm_api)
  qm_test(qm_api_nonfinite_exports_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/nonfinite_exports_e2e_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
