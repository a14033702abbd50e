# The hardware sampling stream: a worker line's delay to its event at the
# client, and a 12-note capture through the route against the worker run
# directly (needs JACK and qm-hwsynth).
if(TARGET qm_api AND TARGET quillmere-backend)
  if(NOT TARGET qm-hwsynth)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
  endif()
  qm_bench(qm_hardware_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_stream_bench.cpp DEPS qm_api)
  target_compile_definitions(qm_hardware_stream_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_hardware_stream_bench quillmere-backend qm-hwsynth)
endif()
