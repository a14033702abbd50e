# Every export route of the route table against the real backend, killed at
# several points of its run: the folder holds the earlier set or the whole
# new one once a new backend has swept it.
if(TARGET qm_api)
  qm_test(qm_api_killed_exports_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/killed_exports_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
