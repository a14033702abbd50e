# The loop search pool against the in-process search: 64 takes of 5 s with
# 1, 4 and the default number of workers, and a 32-item batch against the
# same items one by one.
if(TARGET quillmere-backend)
  qm_bench(qm_loop_search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_search_bench.cpp DEPS qm_analysis)
  target_compile_definitions(qm_loop_search_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_loop_search_bench quillmere-backend)
endif()
