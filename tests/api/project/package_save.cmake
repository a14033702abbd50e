# Project packages: the format and the save, in process and over HTTP.
if(TARGET qm_api)
  qm_test(qm_api_package_save_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_save_test.cpp
    DEPS qm_api)
endif()
# The kill rounds write hundreds of megabytes each: one such program at a
# time, beside the other tests (ports and folders are their own).
if(TARGET qm_api)
  qm_test(qm_api_package_save_e2e_test RUNS_BACKEND LOCK large_project_writes COST 90
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_save_e2e_test.cpp
    DEPS qm_api)
endif()
