# The GIG import-by-path route against the real backend.
if(TARGET qm_api AND TARGET qm_formats_gig)
  qm_test(qm_api_import_gig_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_gig_e2e.cpp ${CMAKE_CURRENT_LIST_DIR}/../../formats/gig/gig_fixture.cpp
    DEPS qm_formats_gig qm_formats_sf2 qm_common)
  target_compile_options(qm_api_import_gig_e2e_test PRIVATE -Wno-missing-field-initializers)
endif()
