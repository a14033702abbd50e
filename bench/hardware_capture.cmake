# Hardware capture run: a 12-note run's wall time against its notes and gaps,
# the processing of one take, and the worker's peak memory against one take's
# bound (needs JACK and qm-hwsynth).
if(TARGET qm_sampling AND TARGET quillmere-backend)
  if(NOT TARGET qm-hwsynth)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
  endif()
  qm_bench(qm_hardware_capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_capture_bench.cpp DEPS qm_sampling)
  target_compile_definitions(qm_hardware_capture_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_hardware_capture_bench quillmere-backend qm-hwsynth)
endif()
