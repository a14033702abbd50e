# Request-model binding of a large export request (saved regions).
qm_bench(qm_assembly_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/assembly_regions_bench.cpp" DEPS qm_app)
