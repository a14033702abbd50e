file(GLOB qm_formats_sf2_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/sf2/*_test.cpp")
if(qm_formats_sf2_test_sources AND TARGET qm_formats_sf2)
  qm_test(qm_formats_sf2_test SOURCES ${qm_formats_sf2_test_sources} DEPS qm_formats_sf2 PkgConfig::SNDFILE)
endif()
