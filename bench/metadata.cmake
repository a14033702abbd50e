# Export naming for many regions and sampler-metadata rewrites of large files.
qm_bench(qm_metadata_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/metadata_bench.cpp" DEPS qm_model)
