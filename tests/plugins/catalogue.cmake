# The plug-in catalogue: scanner steps in process on private plug-in trees
# made from the real test bundles, the registry files and served list, and
# the catalogue routes against the real backend.
if(TARGET qm_plugins)
  qm_test(qm_plugins_catalogue_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_scanner_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/catalogue_registry_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/catalogue_classify_test.cpp
    DEPS qm_plugins qm_test_plugins PkgConfig::PLIST)
  qm_test(qm_plugins_catalogue_http_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_http_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()
