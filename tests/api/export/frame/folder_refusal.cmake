# Every route that writes into a folder the request names, against the real
# backend, aimed at system and key folders.
if(TARGET qm_api)
  qm_test(qm_api_folder_refusal_e2e_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_refusal_e2e_test.cpp
    DEPS qm_api)
endif()
