file(GLOB qm_model_region_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_model_region_sources)
  qm_test(qm_model_region_test SOURCES ${qm_model_region_sources} DEPS qm_model PkgConfig::SNDFILE)
endif()
