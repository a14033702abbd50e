# The development-only import routes against the real backend.
if(TARGET qm_api)
  qm_test(qm_api_dev_import_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/dev_import_e2e_test.cpp
    DEPS qm_api)
endif()
