# Autosave: snapshot files, leases, and the write, latest and discard routes.
if(TARGET qm_api)
  qm_test(qm_api_autosave_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/autosave_test.cpp
    DEPS qm_api)
endif()
# Killed while it writes large snapshots: one such program at a time (see
# package_save.cmake).
if(TARGET qm_api)
  qm_test(qm_api_autosave_e2e_test RUNS_BACKEND LOCK large_project_writes COST 40
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/autosave_e2e_test.cpp
    DEPS qm_api)
endif()
