qm_test(qm_app_config_test RUNS_BACKEND SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_entry_test.cpp DEPS qm_app)
