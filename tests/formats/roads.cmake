# Roads across formats: what one format's reader hands to another format's
# writer comes back as it went in, or the writer says what it left out.
file(GLOB qm_formats_roads_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/roads/*_test.cpp")
if(qm_formats_roads_test_sources AND TARGET qm_formats_korg AND TARGET qm_formats_sf2)
  qm_test(qm_formats_roads_test SOURCES ${qm_formats_roads_test_sources}
          DEPS qm_formats_korg qm_formats_sf2 qm_formats_sfz qm_formats_gig qm_formats_kontakt qm_formats_exs24)
endif()
