# Export planning over many regions and span cuts from small and huge sources.
qm_bench(qm_region_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/region_bench.cpp DEPS qm_model)
