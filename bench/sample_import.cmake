# Import of a 500 MB WAV upload (throughput, peak memory growth) against
# `sox in.wav out.wav` on the same file.
if(TARGET qm_api)
  qm_bench(qm_sample_import_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sample_import_bench.cpp" DEPS qm_api)
endif()
