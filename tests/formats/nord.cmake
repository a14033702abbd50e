# Nord Sample Editor projects: text, staging, reader and export.
file(GLOB qm_formats_nord_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/nord/*_test.cpp")
if(qm_formats_nord_test_sources AND TARGET qm_formats_nord)
  qm_test(qm_formats_nord_test SOURCES ${qm_formats_nord_test_sources} DEPS qm_formats_nord)
endif()
