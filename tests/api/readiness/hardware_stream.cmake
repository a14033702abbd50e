# The hardware sampling stream against a stand-in capture worker.
if(TARGET qm_api)
  qm_test(qm_api_hardware_stream_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_stream_test.cpp
    DEPS qm_api)
endif()
# End to end: the built backend, its real capture worker and the test synth
# on a JACK server of the case's own. The takes are checked for pitch, which
# dropped capture cycles bend.
if(TARGET qm_api)
  qm_test(qm_api_hardware_stream_e2e_test RUNS_BACKEND JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_stream_e2e_test.cpp
    DEPS qm_api)
  add_dependencies(qm_api_hardware_stream_e2e_test qm-hwsynth)
endif()
