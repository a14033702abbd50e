# Opening projects: the SFZ parser's route, sidecars, dispatch by extension
# and uploads, against the real backend, and libraries laid out as players'
# libraries are; the result guards in process.
if(TARGET qm_api)
  qm_test(qm_api_project_load_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/project_load_e2e_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
  qm_test(qm_api_sfz_library_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_library_e2e_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
  qm_test(qm_api_import_result_guards_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes/import_result_guards_test.cpp
    DEPS qm_api)
endif()
