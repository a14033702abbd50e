file(GLOB qm_best_loop_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_best_loop_test_sources)
  qm_test(qm_best_loop_test SOURCES ${qm_best_loop_test_sources} DEPS qm_analysis)
endif()
