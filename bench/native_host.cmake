# One streamed block through the two native host clients (see native_host_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_auhost AND TARGET qm_test_plugins)
  include(${PROJECT_SOURCE_DIR}/tests/auhost/test_host.cmake)
  qm_bench(qm_native_host_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_host_bench.cpp DEPS qm_plugins qm_test_plugins)
  target_compile_definitions(qm_native_host_bench PRIVATE
    QM_TEST_PLUGIN_HOST_PROGRAM="$<TARGET_FILE:qm-test-plugin-host>"
    QM_REALTIME_FX_PROGRAM="$<TARGET_FILE:quillmere-realtime-fx>")
  add_dependencies(qm_native_host_bench qm-test-plugin-host quillmere-realtime-fx)
endif()
