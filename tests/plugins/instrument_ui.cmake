# The instrument UI automation and calibration routes: handlers against
# stand-in scripts and a fake screen, and the routes through the real backend
# started from a copy of its executable.
if(TARGET qm_plugins)
  qm_test(qm_plugins_instrument_ui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_ui_test.cpp
    DEPS qm_plugins)
  qm_test(qm_plugins_instrument_ui_http_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_ui_http_test.cpp
    DEPS qm_plugins)
endif()
