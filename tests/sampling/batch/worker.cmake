# Sampling worker processes: region organisation, legato pairs, shard
# planning, the batch renderer, the worker entries and the parallel path.
file(GLOB qm_sampling_worker_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_sampling_worker_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_worker_test RUNS_BACKEND SOURCES ${qm_sampling_worker_sources} DEPS qm_sampling qm_formats_sfz qm_test_plugins)
endif()
