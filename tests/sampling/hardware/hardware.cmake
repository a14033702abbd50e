# The hardware capture worker. Unit cases run without devices; the rig cases
# play qm-hwsynth through the JACK server's dummy backend, one synth per test
# under a name of its own, on a JACK server of the case's own; some cases
# start a private server beside it.
file(GLOB qm_sampling_hardware_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/hardware_unit_*.cpp")
if(qm_sampling_hardware_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_hardware_test SOURCES ${qm_sampling_hardware_sources} DEPS qm_sampling)
endif()
file(GLOB qm_sampling_hardware_jack_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/hardware_jack_*.cpp")
if(qm_sampling_hardware_jack_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_hardware_jack_test RUNS_BACKEND JACK SOURCES ${qm_sampling_hardware_jack_sources} DEPS qm_sampling)
  add_dependencies(qm_sampling_hardware_jack_test qm-hwsynth)
endif()
