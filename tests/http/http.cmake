qm_test(qm_app_http_test RUNS_BACKEND
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_connections_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_ranges_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_layers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_export_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_file_conflict_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_request_hooks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_backend_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_devices_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_backend_server_test.cpp
  DEPS qm_app)
target_compile_definitions(qm_app_http_test PRIVATE QM_ALLOW_TESTSERVER_HOST=1)
qm_test(qm_app_http_jack_test RUNS_BACKEND JACK
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_backend_jack_test.cpp
  DEPS qm_app PkgConfig::RTMIDI)
# The device lists under many clients while a JACK server of the test's own
# comes and goes; QM_DEVICES_HAMMER_SECONDS=60 makes it the full soak.
qm_test(qm_app_devices_hammer_test RUNS_BACKEND COST 20
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_devices_hammer_test.cpp
  DEPS qm_app)
# Everyday mistakes with files through the real backend program.
qm_test(qm_app_bad_input_e2e_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bad_input_e2e_test.cpp
  DEPS qm_app)
# Allocations refused on purpose by a replaced operator new: a program of
# its own, so that no other test runs with it.
qm_test(qm_http_alloc_failure_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_alloc_failure_test.cpp
  DEPS qm_http)
# The check every test program runs on the 200 JSON answers it gets.
qm_test(qm_answer_schema_watch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_schema_watch_test.cpp
  DEPS qm_http)
# The shared walk over an API description, which the tests built on
# /openapi.json take their rows from.
qm_test(qm_openapi_walk_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/openapi_walk_test.cpp
  DEPS qm_common)
# Every field of every route past the bounds /openapi.json declares for it.
qm_test(qm_app_field_bounds_e2e_test RUNS_BACKEND COST 30
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_field_bounds_e2e_test.cpp
  DEPS qm_app)
# The largest bodies of every route at once, under an address-space limit.
qm_test(qm_large_bodies_e2e_test RUNS_BACKEND COST 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/large_bodies_e2e_test.cpp
  DEPS qm_common)
