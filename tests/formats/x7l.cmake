file(GLOB qm_formats_x7l_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/x7l/*_test.cpp")
if(qm_formats_x7l_test_sources AND TARGET qm_formats_x7l)
  qm_test(qm_formats_x7l_test
    SOURCES ${qm_formats_x7l_test_sources} "${CMAKE_CURRENT_LIST_DIR}/x7l/x7l_builder.cpp"
    DEPS qm_formats_x7l)
endif()
