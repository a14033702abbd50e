file(GLOB qm_common_sys_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_common_sys_sources)
  qm_test(qm_common_sys_test SOURCES ${qm_common_sys_sources} DEPS qm_common)
endif()
