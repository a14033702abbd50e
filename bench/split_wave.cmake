# Slice detection of a long recording; the sliding envelope against a direct one.
if(TARGET qm_api)
  qm_bench(qm_split_wave_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/split_wave_bench.cpp" DEPS qm_api)
endif()
