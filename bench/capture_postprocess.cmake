# Hardware takes: head alignment, finishing and the region write of one take.
if(TARGET qm_sampling)
  qm_bench(qm_capture_postprocess_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_postprocess_bench.cpp DEPS qm_sampling)
endif()
