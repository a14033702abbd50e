file(GLOB qm_app_config_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/config_*.cpp")
if(qm_app_config_sources)
  qm_test(qm_app_config_test RUNS_BACKEND SOURCES ${qm_app_config_sources} DEPS qm_app)
endif()
