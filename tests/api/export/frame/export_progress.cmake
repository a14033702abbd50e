# The export progress seen from the front-end's poll while large exports run
# in the real backend.
if(TARGET qm_api)
  qm_test(qm_api_export_progress_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_progress_e2e_test.cpp
    DEPS qm_api)
endif()
