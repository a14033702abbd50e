# scripts/demo.sh run whole against the built backend and the test synth on
# the JACK server.
if(TARGET qm_sampling)
  qm_test(qm_demo_walkthrough_test RUNS_BACKEND JACK
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_walkthrough_test.cpp
          DEPS qm_sampling qm_model qm_test_plugins)
endif()
