# The shared export steps alone, and the SoundFont 2 route end to end
# against the real backend.
if(TARGET qm_api)
  qm_test(qm_api_export_steps_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_steps_test.cpp ${CMAKE_CURRENT_LIST_DIR}/export_sf2_staging_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
  qm_test(qm_api_export_sf2_route_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_route_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
