# Live worker: the audio callback against the plug-in's own block render, and
# load-to-ready of a standby worker against a cold start (needs JACK).
if(TARGET qm_sampling AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_live_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_live_bench.cpp
           DEPS qm_sampling qm_test_plugins)
  target_compile_definitions(qm_sampling_live_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_live_bench quillmere-backend)
endif()
