# The batch conversion, trim, merge and sample description routes against
# the real backend program.
if(TARGET qm_api)
  qm_test(qm_api_sample_routes_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_routes_e2e_test.cpp
    DEPS qm_api)
endif()
