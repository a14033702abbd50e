# Korg KMP, KSF and KSC files: layouts, parsing, import and export.
file(GLOB qm_formats_korg_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/korg/*_test.cpp")
if(qm_formats_korg_test_sources AND TARGET qm_formats_korg)
  qm_test(qm_formats_korg_test SOURCES ${qm_formats_korg_test_sources} DEPS qm_formats_korg)
endif()
