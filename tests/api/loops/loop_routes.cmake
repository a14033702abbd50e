# The loop routes against the real backend: auto-loop (single, batch and
# event stream on real loop search workers), and their in-process pieces.
if(TARGET qm_api)
  file(GLOB qm_loop_routes_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
  qm_test(qm_api_loop_routes_test RUNS_BACKEND SOURCES ${qm_loop_routes_test_sources} DEPS qm_api PkgConfig::SNDFILE)
endif()
