# The native FX bake with the real engine and the test effect (see native_bake_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_test_plugins AND TARGET quillmere-realtime-fx)
  qm_bench(qm_native_bake_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_bake_bench.cpp
    DEPS qm_plugins qm_vst3 qm_test_plugins PkgConfig::SNDFILE)
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/native_bake_bench_include/qm_native_bake_engine.hpp"
    CONTENT "#pragma once\n#define QM_NATIVE_BAKE_ENGINE \"$<TARGET_FILE:quillmere-realtime-fx>\"\n")
  target_include_directories(qm_native_bake_bench PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/native_bake_bench_include")
  add_dependencies(qm_native_bake_bench quillmere-realtime-fx)
endif()
