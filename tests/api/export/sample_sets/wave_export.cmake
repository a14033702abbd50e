# The WAV/AIFF sample-set export: its request object (names, sample
# resolution, bounds, claims) and the export run in process, on real folders
# and sox-made files.
if(TARGET qm_api)
  qm_test(qm_api_wave_export_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_export_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wave_export_route_test.cpp
    DEPS qm_api)
endif()
if(TARGET qm_api)
  qm_test(qm_api_wave_export_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_export_e2e_test.cpp
    DEPS qm_api)
endif()
