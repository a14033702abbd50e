file(GLOB qm_plughost_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_plughost_test_sources AND TARGET qm_plughost)
  qm_test(qm_plughost_test SOURCES ${qm_plughost_test_sources} DEPS qm_plughost qm_test_plugins)
endif()
