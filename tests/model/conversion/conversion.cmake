file(GLOB qm_conversion_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_conversion_test_sources)
  qm_test(qm_conversion_test SOURCES ${qm_conversion_test_sources} DEPS qm_model)
endif()
