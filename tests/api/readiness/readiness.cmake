# The readiness routes: the hardware one-shot routes and the sampling
# preflight report, with a stand-in worker; then end to end on the real
# backend with the real workers, the test synth and a JACK server of the
# case's own, on whose clock they measure latencies.
if(TARGET qm_api)
  qm_test(qm_api_readiness_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_routes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/preflight_routes_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/long_integer_lists_test.cpp
    DEPS qm_api)
endif()
if(TARGET qm_api)
  qm_test(qm_api_readiness_e2e_test RUNS_BACKEND JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/readiness_e2e_test.cpp
    DEPS qm_api qm_test_plugins)
endif()
