# The PPF voice-pack, drum-template and drum-kit routes and the TX16Wx
# drum-kit route: in-process on bound requests, and over HTTP against the
# real backend.
if(TARGET qm_api)
  qm_test(qm_api_ppf_export_routes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_export_routes_test.cpp
    DEPS qm_api)
  # A folder of its own: the shipped resources lie beside the other test
  # programs, and this one must also run where none are shipped.
  set_target_properties(qm_api_ppf_export_routes_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/ppf_export_routes")
  qm_test(qm_api_txperf_drumkit_route_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/txperf_drumkit_route_test.cpp
    DEPS qm_api)
  qm_test(qm_api_ppf_txperf_export_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_txperf_export_e2e_test.cpp
    DEPS qm_api)
endif()
