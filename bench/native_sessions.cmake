# Native sampling sessions: the render checks against libsndfile alone, the
# orphan sweep, the render plan, the manifest check and the layer mixing.
if(TARGET qm_sampling)
  file(GLOB qm_native_bench_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/native_*_bench.cpp")
  # The native host clients have a benchmark program of their own.
  list(FILTER qm_native_bench_sources EXCLUDE REGEX "/native_host_bench\\.cpp$")
  qm_bench(qm_native_sessions_bench SOURCES ${qm_native_bench_sources} DEPS qm_sampling)
endif()
# A 48-note native run through the real backend against the same plan
# rendered by the sampling worker on the test synth.
if(TARGET qm_sampling AND TARGET quillmere-backend AND TARGET qm_test_plugins AND TARGET qm_app)
  qm_bench(qm_native_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_native_run_bench.cpp
           DEPS qm_sampling qm_app qm_test_plugins)
  target_compile_definitions(qm_native_run_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_native_run_bench quillmere-backend)
endif()
