# The engine service as a child process (see engine_service_bench.cpp).
if(TARGET qm_engine AND TARGET qm_test_plugins)
  qm_bench(qm_engine_service_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_service_bench.cpp
    DEPS qm_engine qm_vst3 qm_test_plugins)
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/service_bench_include/qm_engine_program.hpp"
    CONTENT "#pragma once\n#define QM_ENGINE_PROGRAM \"$<TARGET_FILE:quillmere-realtime-fx>\"\n")
  target_include_directories(qm_engine_service_bench PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/service_bench_include")
  add_dependencies(qm_engine_service_bench quillmere-realtime-fx)
endif()
