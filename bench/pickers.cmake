# The Linux picker route's answer time, and one macOS dialog round trip
# through the process runner with a fake osascript.
if(TARGET qm_api)
  qm_bench(qm_pickers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pickers_bench.cpp DEPS qm_api qm_pickers)
endif()
