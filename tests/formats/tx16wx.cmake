# TX16Wx formats and the Pa5X checks shared with the hardware-safe exports.
file(GLOB qm_formats_tx16wx_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tx16wx/*_test.cpp")
if(qm_formats_tx16wx_test_sources AND TARGET qm_formats_tx16wx)
  qm_test(qm_formats_tx16wx_test SOURCES ${qm_formats_tx16wx_test_sources}
          ${CMAKE_CURRENT_LIST_DIR}/tx16wx/tx_fixture.cpp DEPS qm_formats_tx16wx pugixml::pugixml)
endif()
