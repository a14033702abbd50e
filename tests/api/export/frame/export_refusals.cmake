# Every export route of the route table against the real backend, with one
# bad request of each kind (damaged sources and templates, a file as the
# output folder's parent).
if(TARGET qm_api)
  qm_test(qm_api_export_refusals_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_refusals_e2e_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
