# Native sampling sessions: the render checks against libsndfile alone, the
# orphan sweep, the render plan, the manifest check and the layer mixing.
if(TARGET qm_sampling)
  # Named one by one: the native host clients and the native bake have
  # benchmark programs of their own, with other dependencies.
  qm_bench(qm_native_sessions_bench
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_checks_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/native_mix_bench.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/native_plan_bench.cpp
           DEPS qm_sampling)
endif()
# A 48-note native run through the real backend against the same plan
# rendered by the sampling worker on the test synth.
if(TARGET qm_sampling AND TARGET quillmere-backend AND TARGET qm_test_plugins AND TARGET qm_app)
  qm_bench(qm_native_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_native_run_bench.cpp
           DEPS qm_sampling qm_app qm_test_plugins)
  target_compile_definitions(qm_native_run_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_native_run_bench quillmere-backend)
endif()
