# Legato sampling: the timeline, the legato run and its worker.
file(GLOB qm_sampling_legato_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/legato_*.cpp")
list(FILTER qm_sampling_legato_sources EXCLUDE REGEX "legato_worker_[^/]*$")
if(qm_sampling_legato_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_legato_test SOURCES ${qm_sampling_legato_sources} DEPS qm_sampling qm_model qm_plughost qm_test_plugins)
endif()
# The legato worker process runs the backend executable.
file(GLOB qm_sampling_legato_worker_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/legato_worker_*.cpp")
if(qm_sampling_legato_worker_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_legato_worker_test RUNS_BACKEND SOURCES ${qm_sampling_legato_worker_sources}
          DEPS qm_sampling qm_test_plugins)
endif()
