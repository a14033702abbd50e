# The memory the real backend keeps after a bank's import and a large GIG
# export that succeeded.
if(TARGET quillmere-backend)
  qm_bench(qm_kept_memory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kept_memory_bench.cpp DEPS qm_common)
  target_compile_definitions(qm_kept_memory_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_kept_memory_bench quillmere-backend)
endif()
