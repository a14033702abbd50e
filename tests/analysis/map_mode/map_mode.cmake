# Drum-kit or instrument classification of key maps: primitives, layout
# statistics, evidence rules, decision and the auto-apply policy.
file(GLOB qm_map_mode_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_map_mode_test_sources)
  qm_test(qm_map_mode_test SOURCES ${qm_map_mode_test_sources} DEPS qm_analysis)
endif()
