# The SFZ project export (SFZ with WAV samples, WAV folder, verified banks)
# in process on sox-made sources; banks read back by fluidsynth and sf2dump.
if(TARGET qm_api)
  qm_test(qm_api_sfz_project_export_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_project_export_test.cpp
    DEPS qm_api qm_formats_sfz PkgConfig::SNDFILE)
endif()
# The route against the real backend on the TimGM6mb bank's regions.
if(TARGET qm_api)
  qm_test(qm_api_sfz_project_export_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_project_export_e2e_test.cpp
    DEPS qm_api)
endif()
