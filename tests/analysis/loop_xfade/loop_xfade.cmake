file(GLOB qm_loop_xfade_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_loop_xfade_test_sources)
  qm_test(qm_loop_xfade_test SOURCES ${qm_loop_xfade_test_sources} DEPS qm_analysis)
endif()
