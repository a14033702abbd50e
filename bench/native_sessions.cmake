# Native sampling sessions: the render checks against libsndfile alone, the
# orphan sweep, the render plan, the manifest check and the layer mixing.
if(TARGET qm_sampling)
  file(GLOB qm_native_bench_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/native_*_bench.cpp")
  qm_bench(qm_native_sessions_bench SOURCES ${qm_native_bench_sources} DEPS qm_sampling)
endif()
