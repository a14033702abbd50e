# Files of each format written by our own writers (or the readers' test
# builders where a format has no writer yet), imported over HTTP against the
# real backend (by path, by upload and through the project loader).
if(TARGET qm_api)
  foreach(format exs24 korg nord)
    qm_test(qm_api_${format}_import_e2e_test RUNS_BACKEND
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${format}_import_e2e_test.cpp
      DEPS qm_formats_${format} qm_common PkgConfig::SNDFILE)
  endforeach()
  set(qm_tests_formats "${CMAKE_CURRENT_LIST_DIR}/../../formats")
  qm_test(qm_api_tx16wx_import_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tx16wx_import_e2e_test.cpp "${qm_tests_formats}/tx16wx/tx_fixture.cpp"
    DEPS qm_formats_tx16wx qm_model qm_common pugixml::pugixml PkgConfig::SNDFILE)
  qm_test(qm_api_x7l_import_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_import_e2e_test.cpp "${qm_tests_formats}/x7l/x7l_builder.cpp"
    DEPS qm_formats_x7l qm_common PkgConfig::SNDFILE)
  foreach(format medeli ppf)
    qm_test(qm_api_${format}_import_e2e_test RUNS_BACKEND
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${format}_import_e2e_test.cpp
      DEPS qm_formats_${format} qm_common PkgConfig::SNDFILE)
  endforeach()
endif()
