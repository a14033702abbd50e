qm_bench(qm_loop_analysis_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/loop_analysis_search.cpp" DEPS qm_analysis)
