file(GLOB qm_formats_exs24_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/exs24/*_test.cpp")
if(qm_formats_exs24_test_sources AND TARGET qm_formats_exs24)
  qm_test(qm_formats_exs24_test
    SOURCES ${qm_formats_exs24_test_sources} "${CMAKE_CURRENT_LIST_DIR}/exs24/exs24_builder.cpp"
    DEPS qm_formats_exs24 PkgConfig::PLIST)
endif()
# The adapter against the region-record classification of imported sets.
if(TARGET qm_formats_exs24 AND TARGET qm_sampling)
  qm_test(qm_formats_exs24_regions_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/exs24/exs24_regions_map_mode.cpp" "${CMAKE_CURRENT_LIST_DIR}/exs24/exs24_builder.cpp"
    DEPS qm_formats_exs24 qm_sampling)
endif()
