# Showing an exported item in the file manager, with stand-in openers.
if(TARGET qm_api)
  qm_test(qm_api_open_folder_route_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_folder_route_test.cpp
    DEPS qm_api)
endif()
# The same routes through the real backend program.
if(TARGET qm_api)
  qm_test(qm_api_open_folder_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_folder_e2e_test.cpp
    DEPS qm_api)
endif()
