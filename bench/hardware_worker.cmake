# Hardware capture worker: a test note's wall time against its waits, and
# SIGTERM to exit with the panic delivered (needs JACK and qm-hwsynth).
if(TARGET qm_sampling AND TARGET quillmere-backend)
  if(NOT TARGET qm-hwsynth)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
  endif()
  qm_bench(qm_hardware_worker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_worker_bench.cpp DEPS qm_sampling)
  target_compile_definitions(qm_hardware_worker_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_hardware_worker_bench quillmere-backend qm-hwsynth)
endif()
