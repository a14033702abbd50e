# The preflight worker process against the same work in process (see preflight_bench.cpp).
if(TARGET qm_plugins AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_preflight_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/preflight_bench.cpp DEPS qm_plugins qm_test_plugins)
  target_compile_definitions(qm_preflight_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_preflight_bench quillmere-backend)
endif()
