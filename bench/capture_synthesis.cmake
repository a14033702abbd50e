# Pitch-shift synthesis against sox, and the capture save of a large payload.
if(TARGET qm_api)
  qm_bench(qm_capture_synthesis_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/capture_synthesis_bench.cpp" DEPS qm_api)
endif()
