# Extraction staging against a plain copy, and the bounded reader against memcpy.
qm_bench(qm_roland_extraction_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/roland_extraction_bench.cpp" DEPS qm_formats_roland)
