# The SoundFont 2 route: its sample staging in process, and end to end
# against the real backend.
if(TARGET qm_api)
  qm_test(qm_api_export_sf2_staging_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_staging_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
  qm_test(qm_api_export_sf2_route_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_route_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
  # The General MIDI banks Debian ships, imported and exported whole.
  qm_test(qm_api_export_sf2_gm_banks_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_gm_banks_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
