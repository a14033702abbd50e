# Resampling a 60 s file as whole processes (the conversion route in a fresh
# process) against sox's very-high-quality rate conversion.
if(TARGET qm_api)
  qm_bench(qm_resample_process_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/resample_process_bench.cpp" DEPS qm_api)
endif()
