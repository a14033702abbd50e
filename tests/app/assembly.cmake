qm_test(qm_app_assembly_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/assembly_routes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assembly_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assembly_startup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/assembly_hooks_test.cpp
  DEPS qm_app)
target_compile_definitions(qm_app_assembly_test PRIVATE QM_ALLOW_TESTSERVER_HOST=1)
