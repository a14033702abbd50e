qm_test(qm_pickers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pickers_rules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pickers_process_test.cpp
  DEPS qm_pickers)
if(TARGET qm_api AND TARGET quillmere-backend)
  qm_test(qm_pickers_routes_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pickers_routes_test.cpp
    DEPS qm_api)
endif()
