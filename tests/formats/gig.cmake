file(GLOB qm_formats_gig_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/gig/*_test.cpp")
if(qm_formats_gig_test_sources AND TARGET qm_formats_gig)
  qm_test(qm_formats_gig_test SOURCES ${qm_formats_gig_test_sources} "${CMAKE_CURRENT_LIST_DIR}/gig/gig_fixture.cpp"
          DEPS qm_formats_gig PkgConfig::SNDFILE)
  # Fixture records list only the fields a test sets.
  target_compile_options(qm_formats_gig_test PRIVATE -Wno-missing-field-initializers)
endif()
