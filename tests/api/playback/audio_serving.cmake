# The audio route: its request decisions and render cache in process, and
# file answers, ranges and previews through the real backend.
if(TARGET qm_api)
  qm_test(qm_api_audio_serving_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_serving_test.cpp DEPS qm_api)
endif()
if(TARGET qm_api)
  qm_test(qm_api_audio_serving_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_serving_e2e_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
if(TARGET qm_api AND TARGET qm_plugins)
  qm_test(qm_api_audio_serving_fx_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_serving_fx_e2e_test.cpp
    DEPS qm_api qm_plugins qm_test_plugins)
endif()
