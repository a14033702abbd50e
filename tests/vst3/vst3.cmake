file(GLOB qm_vst3_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_vst3_test_sources AND TARGET qm_vst3)
  qm_test(qm_vst3_test SOURCES ${qm_vst3_test_sources} DEPS qm_vst3 qm_test_plugins)
endif()
