# Request latency and load: our server in process and the real backend
# process (under wrk) against bare Beast servers.
if(TARGET quillmere-backend)
  qm_bench(qm_http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_latency_bench.cpp DEPS qm_app)
  target_compile_definitions(qm_http_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_http_bench quillmere-backend)
endif()
