# The PPF voice-pack and drum-kit routes and the TX16Wx drum-kit route
# against their writers alone.
if(TARGET qm_api)
  qm_bench(qm_ppf_txperf_routes_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_txperf_routes_bench.cpp DEPS qm_api PkgConfig::SNDFILE)
endif()
