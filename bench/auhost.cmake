# A streamed block through the Audio Unit tool's test build (see auhost_stream_bench.cpp).
if(TARGET qm_auhost)
  include(${PROJECT_SOURCE_DIR}/tests/auhost/test_host.cmake)
  qm_bench(qm_auhost_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/auhost_stream_bench.cpp DEPS qm_common PkgConfig::SNDFILE)
  target_include_directories(qm_auhost_stream_bench PRIVATE "${PROJECT_BINARY_DIR}/tests/auhost/auhost_include")
  add_dependencies(qm_auhost_stream_bench qm-test-plugin-host)
endif()
