# A path under no allowed root sent to each kind of route that checks one,
# against the real backend: the refusal's detail, the roots and the advice.
qm_test(qm_app_outside_roots_e2e_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outside_roots_e2e_test.cpp
  DEPS qm_app)
