# Per-take post-processing and write, pitch detection and the pitch shift.
if(TARGET qm_sampling)
  qm_bench(qm_sampling_primitives_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sampling_primitives_bench.cpp"
           DEPS qm_sampling)
endif()
