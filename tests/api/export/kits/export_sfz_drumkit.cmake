# The SFZ drum-kit bundle route against the real backend.
if(TARGET qm_api)
  qm_test(qm_api_export_sfz_drumkit_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sfz_drumkit_e2e_test.cpp
    DEPS qm_api)
endif()
