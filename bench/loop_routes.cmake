# The loop routes through the real backend: quick loop on a 1 GB file and on
# long takes, zero-crossing on a 10-minute file, apply-crossfade on 60 s of
# 24-bit stereo against a sox copy, the auto-loop batch against single
# requests, the first stream event; and edge-fade throughput in process.
if(TARGET quillmere-backend AND TARGET qm_api)
  qm_bench(qm_loop_routes_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_routes_bench.cpp DEPS qm_api)
  target_compile_definitions(qm_loop_routes_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_loop_routes_bench quillmere-backend)
endif()
