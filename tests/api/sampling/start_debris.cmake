# What killed exports and sampling runs left, swept when the real backend
# program starts again.
if(TARGET qm_api)
  qm_test(qm_api_start_debris_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_debris_e2e_test.cpp
    DEPS qm_api)
endif()
