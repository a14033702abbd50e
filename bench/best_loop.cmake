qm_bench(qm_best_loop_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/best_loop_search.cpp" DEPS qm_analysis)
