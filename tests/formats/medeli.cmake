# Medeli VOI voices and KIT drum kits: layouts, parsers, envelope and zone
# decoding, zone encoding, the sample store and the readers.
file(GLOB qm_formats_medeli_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/medeli/*_test.cpp")
if(qm_formats_medeli_test_sources AND TARGET qm_formats_medeli)
  qm_test(qm_formats_medeli_test SOURCES ${qm_formats_medeli_test_sources} DEPS qm_formats_medeli qm_model qm_runtime)
endif()
