# The sampling streams: against stand-in workers whose relay the tests
# fill themselves, then end to end on the test synth against the JACK server.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_routes_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_routes_test.cpp
          DEPS qm_sampling_routes qm_host_control)
endif()
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_routes_e2e_test RUNS_BACKEND JACK
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_routes_e2e_test.cpp
          DEPS qm_sampling_routes qm_host_control qm_test_plugins)
endif()
# The live render stream in process against a real live worker of the built
# backend on the faulty test synth, against the JACK server.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_routes_worker_test RUNS_BACKEND JACK
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_routes_worker_test.cpp
          DEPS qm_sampling_routes qm_host_control qm_test_plugins)
endif()
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_class_path_e2e_test RUNS_BACKEND JACK
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_class_path_e2e_test.cpp
          DEPS qm_sampling_routes qm_host_control qm_test_plugins)
endif()
# The host-contract bundle's instrument on every sampling road.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_host_contract_e2e_test RUNS_BACKEND JACK
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_host_contract_e2e_test.cpp
          DEPS qm_sampling_routes qm_host_control qm_test_plugins)
endif()
# The VST3 SDK's example instruments on every sampling road at 44.1, 48 and
# 96 kHz, each rate on a JACK dummy server of the test's own.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_vst3_examples_e2e_test RUNS_BACKEND JACK COST 300
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_vst3_examples_e2e_test.cpp
          DEPS qm_sampling_routes qm_host_control qm_test_plugins)
endif()
