# The API description a front-end generates its client from, against the
# answers of a running backend.
qm_test(qm_app_api_description_e2e_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_description_e2e_test.cpp
  DEPS qm_app)
