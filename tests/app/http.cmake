qm_test(qm_app_http_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_core_test.cpp
  DEPS qm_app)
target_compile_definitions(qm_app_http_test PRIVATE QM_ALLOW_TESTSERVER_HOST=1)
