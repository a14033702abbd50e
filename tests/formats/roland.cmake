# Reading untrusted binary instrument data: bounded reader, names and
# containment, atomic extraction staging.
file(GLOB qm_formats_roland_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/roland/*_test.cpp")
if(qm_formats_roland_test_sources AND TARGET qm_formats_roland)
  qm_test(qm_formats_roland_test SOURCES ${qm_formats_roland_test_sources} DEPS qm_formats_roland)
endif()
