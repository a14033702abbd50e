qm_bench(qm_conversion_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/conversion_bench.cpp" DEPS qm_model)
