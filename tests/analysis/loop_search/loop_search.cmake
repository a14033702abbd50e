# The loop search service: the job on sox-made tones, the worker process over
# its pipes, the worker handle and the pool against real workers and a small
# scripted worker, and the sampling option record.
file(GLOB qm_loop_search_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
if(qm_loop_search_test_sources)
  qm_test(qm_loop_search_test RUNS_BACKEND SOURCES ${qm_loop_search_test_sources} DEPS qm_analysis)
endif()
