# SFZ drum kits: vocabulary, value rules, text model, kit model and planning.
file(GLOB qm_formats_sfz_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/sfz/*_test.cpp")
if(qm_formats_sfz_test_sources AND TARGET qm_formats_sfz)
  qm_test(qm_formats_sfz_test SOURCES ${qm_formats_sfz_test_sources} DEPS qm_formats_sfz)
endif()
