# Plug-in catalogue: cache-hit listing, cold scan and fingerprint; binary
# token scan against grep; makers and classification; factory probes with
# one worker and with the default pool. The probe figures need the test
# bundles and the engine, so they are built with the tests enabled.
if(TARGET qm_plugins)
  qm_bench(qm_catalogue_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_bench.cpp DEPS qm_plugins)
  if(TARGET qm_test_plugins AND TARGET quillmere-realtime-fx)
    file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/catalogue_bench_include/qm_catalogue_engine.hpp"
      CONTENT "#pragma once\n#define QM_CATALOGUE_ENGINE \"$<TARGET_FILE:quillmere-realtime-fx>\"\n")
    target_include_directories(qm_catalogue_bench PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/catalogue_bench_include")
    target_link_libraries(qm_catalogue_bench PRIVATE qm_test_plugins)
    target_compile_definitions(qm_catalogue_bench PRIVATE QM_CATALOGUE_PROBES=1)
    add_dependencies(qm_catalogue_bench quillmere-realtime-fx)
  endif()
endif()
