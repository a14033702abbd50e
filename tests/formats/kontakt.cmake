# Kontakt instruments: sample search, the resolver, the readers and the v3
# writer, over files built byte for byte by the test helper.
file(GLOB qm_formats_kontakt_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/kontakt/*_test.cpp")
if(qm_formats_kontakt_test_sources AND TARGET qm_formats_kontakt)
  qm_test(qm_formats_kontakt_test SOURCES ${qm_formats_kontakt_test_sources} "${CMAKE_CURRENT_LIST_DIR}/kontakt/nki_fixture.cpp"
          DEPS qm_formats_kontakt PkgConfig::SNDFILE ZLIB::ZLIB)
endif()
