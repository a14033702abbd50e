# Sampling worker: a whole batch of the test synth rendered serially and on
# 2 and 4 shard processes.
if(TARGET qm_sampling AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_worker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_worker_shards.cpp
           DEPS qm_sampling qm_test_plugins)
  target_compile_definitions(qm_sampling_worker_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_worker_bench quillmere-backend)
endif()
