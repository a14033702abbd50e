qm_test(qm_app_route_fuzz_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_fuzz_test.cpp
  DEPS qm_app)
