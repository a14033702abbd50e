# Kontakt files through POST /api/nki/load and GET /api/project/load against
# the real backend, built byte for byte by the Kontakt test helper.
if(TARGET qm_api)
  qm_test(qm_api_kontakt_load_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_load_e2e_test.cpp "${PROJECT_SOURCE_DIR}/tests/formats/kontakt/nki_fixture.cpp"
    DEPS qm_api ZLIB::ZLIB)
endif()
