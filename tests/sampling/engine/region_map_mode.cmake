# Map-mode detection of imported region sets and import results.
file(GLOB qm_region_map_mode_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/region_map_mode_*.cpp")
if(qm_region_map_mode_test_sources AND TARGET qm_sampling)
  qm_test(qm_region_map_mode_test SOURCES ${qm_region_map_mode_test_sources} DEPS qm_sampling)
endif()
