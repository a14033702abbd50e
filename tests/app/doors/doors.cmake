# The doors a request must not open, against the real backend: search
# folders, refused requests, routes writing beside a sample, paths naming
# no file, packages this backend never opened; and every operation of the
# API description aimed at canary places.
if(TARGET qm_api)
  qm_test(qm_app_doors_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/doors_faults_e2e_test.cpp
    DEPS qm_api)
endif()
if(TARGET qm_api)
  qm_test(qm_app_doors_openapi_e2e_test RUNS_BACKEND COST 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/doors_openapi_e2e_test.cpp
    DEPS qm_api)
endif()
if(TARGET qm_api)
  qm_test(qm_app_doors_loads_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/doors_loads_e2e_test.cpp
    DEPS qm_api)
endif()
