# Legato stream: the route's whole road against the legato worker fed directly
# (needs JACK for the live worker whose state is captured).
if(TARGET qm_sampling AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_legato_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_legato_route_bench.cpp
           DEPS qm_sampling qm_test_plugins)
  target_compile_definitions(qm_sampling_legato_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_legato_bench quillmere-backend)
endif()
