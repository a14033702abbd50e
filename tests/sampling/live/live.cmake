# The live plug-in worker: real-time pieces, the engine driven in process,
# and the worker as a process against a JACK server, one of its own for each
# case, whose missed cycles its cases count.
file(GLOB qm_sampling_live_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/live_*.cpp")
if(qm_sampling_live_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_live_test RUNS_BACKEND JACK
          SOURCES ${qm_sampling_live_sources} DEPS qm_sampling qm_test_plugins)
endif()
