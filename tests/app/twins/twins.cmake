# Every operation of the API description sent twice at once, against the real
# backend; the operations parted over several cases.
if(TARGET qm_api)
  qm_test(qm_app_twins_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/twins_openapi_e2e_test.cpp
    DEPS qm_api)
endif()
