# The README against the program it describes: its list of routes that answer
# 501, and its API walkthrough run as written against a JACK dummy server.
if(TARGET qm_app)
  qm_test(qm_readme_routes_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/readme_routes_test.cpp
    DEPS qm_app)
endif()
if(TARGET qm_app)
  qm_test(qm_readme_walkthrough_test RUNS_BACKEND JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/readme_walkthrough_test.cpp
    DEPS qm_app qm_test_plugins)
endif()
# scripts/run.sh started twice (same port, another port) and with a typo.
if(TARGET qm_app)
  qm_test(qm_run_script_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_script_test.cpp
    DEPS qm_app)
endif()
