# Batch conversion against parallel sox, the smart trim of a long file and a
# batch of regions, the merge of eight waves against sox -m, and the waveform
# and metadata routes cold and warm against sox stat.
if(TARGET qm_api)
  qm_bench(qm_batch_convert_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/batch_convert_bench.cpp" DEPS qm_api)
  qm_bench(qm_smart_trim_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/smart_trim_bench.cpp" DEPS qm_api)
  qm_bench(qm_merge_waves_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/merge_waves_bench.cpp" DEPS qm_api)
  qm_bench(qm_sample_info_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sample_info_bench.cpp" DEPS qm_api)
endif()
