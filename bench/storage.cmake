# Upload staging throughput and memory, allowed-root lookups per second.
if(TARGET qm_app)
  qm_bench(qm_storage_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp DEPS qm_app)
endif()
