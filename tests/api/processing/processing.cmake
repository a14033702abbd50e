# Sample-processing routes: output names, peak normalising, duplication,
# stereo side swap and loudness, served over HTTP against real sample files
# made with sox (loudness checked against libebur128).
file(GLOB qm_api_processing_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
if(qm_api_processing_sources AND TARGET qm_api)
  qm_test(qm_api_processing_test SOURCES ${qm_api_processing_sources} DEPS qm_api PkgConfig::EBUR128)
endif()
