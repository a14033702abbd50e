# POST /api/sample's whole run of the 240-job plan on the test synth, as a
# user starts it, serially and on 4 and 8 shards, beside the bare render of
# the same notes (needs a running JACK server).
if(TARGET qm_sampling_routes AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_route_batch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_route_batch_bench.cpp
           DEPS qm_sampling_routes qm_app qm_test_plugins)
  target_compile_definitions(qm_sampling_route_batch_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_route_batch_bench quillmere-backend)
endif()
