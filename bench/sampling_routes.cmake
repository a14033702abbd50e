# Sampling streams: POST /api/sample's whole road against the sampling worker,
# and real-time capture against the notes' length (needs JACK).
if(TARGET qm_sampling_routes AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_routes_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_routes_bench.cpp
           DEPS qm_sampling_routes qm_app qm_test_plugins)
  target_compile_definitions(qm_sampling_routes_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_routes_bench quillmere-backend)
endif()
