# Import-by-path routes.
file(GLOB qm_api_import_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
if(qm_api_import_test_sources AND TARGET qm_api)
  qm_test(qm_api_import_test SOURCES ${qm_api_import_test_sources} DEPS qm_api qm_formats_sf2 PkgConfig::SNDFILE)
endif()
