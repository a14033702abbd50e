# Opening project packages over HTTP: round trips with the save route,
# member resolution and hostile archives.
# Its kill rounds and large archives: one such program at a time (see
# package_save.cmake).
if(TARGET qm_api)
  qm_test(qm_api_package_load_e2e_test RUNS_BACKEND LOCK large_project_writes COST 30
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_load_e2e_test.cpp
    DEPS qm_api)
endif()
# A project over its life with several backends on one data folder.
if(TARGET qm_api)
  qm_test(qm_api_package_life_e2e_test RUNS_BACKEND LOCK large_project_writes COST 20
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_life_e2e_test.cpp
    DEPS qm_api)
endif()
