# The readiness routes against the workers they start, and the status route's
# latency while one-shot runs are active (needs JACK and qm-hwsynth).
if(TARGET qm_app AND TARGET qm_host_control AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  if(NOT TARGET qm-hwsynth)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
  endif()
  qm_bench(qm_readiness_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/readiness_routes_bench.cpp DEPS qm_app qm_host_control qm_plugins qm_plughost qm_test_plugins)
  target_compile_definitions(qm_readiness_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_readiness_bench quillmere-backend qm-hwsynth)
endif()
