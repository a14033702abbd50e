file(GLOB qm_sampling_engine_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/engine_*.cpp")
if(qm_sampling_engine_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_engine_test SOURCES ${qm_sampling_engine_sources} DEPS qm_sampling qm_test_plugins)
endif()
