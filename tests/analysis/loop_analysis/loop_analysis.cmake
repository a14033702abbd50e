file(GLOB qm_loop_analysis_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_loop_analysis_test_sources)
  qm_test(qm_loop_analysis_test SOURCES ${qm_loop_analysis_test_sources} DEPS qm_analysis PkgConfig::SNDFILE)
endif()
