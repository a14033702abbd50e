file(GLOB qm_runtime_config_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_runtime_config_sources)
  qm_test(qm_runtime_config_test SOURCES ${qm_runtime_config_sources} DEPS qm_runtime)
endif()
