qm_bench(qm_processing_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/processing_normalize_bench.cpp" DEPS qm_api)
