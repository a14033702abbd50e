# The EXS24, GIG, KMP, Kontakt v3, Nord, X7L and Medeli routes end to end
# against the real backend (the X7L ones on templates of the X7L test
# builder).
if(TARGET qm_api)
  qm_test(qm_api_sampler_export_routes_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_export_routes_test.cpp
    DEPS qm_api PkgConfig::SNDFILE ZLIB::ZLIB)
  qm_test(qm_api_x7l_medeli_export_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_medeli_export_routes_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/x7l_medeli_export_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
