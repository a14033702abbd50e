file(GLOB qm_common_rules_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_common_rules_sources)
  qm_test(qm_common_rules_test SOURCES ${qm_common_rules_sources} DEPS qm_common)
endif()
