# The sampler-format export frame in process with a writer of the test's
# own, and its EXS24, GIG, KMP, Kontakt v3 and Nord routes end to end
# against the real backend.
if(TARGET qm_api)
  qm_test(qm_api_sampler_export_frame_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_export_frame_test.cpp
    DEPS qm_api)
  qm_test(qm_api_sampler_export_routes_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_export_routes_test.cpp
    DEPS qm_api PkgConfig::SNDFILE ZLIB::ZLIB)
endif()
