# Stereo side swap of 100 files against sox, and the loudness route over 100 items.
if(TARGET qm_api)
  qm_bench(qm_processing_swap_loudness_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/processing_swap_loudness_bench.cpp"
           DEPS qm_api)
endif()
