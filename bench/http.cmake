qm_bench(qm_http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_latency_bench.cpp DEPS qm_app)
