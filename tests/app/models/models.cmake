qm_test(qm_app_models_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/body_admission_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models_binder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models_family_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/models_request_body_test.cpp
  DEPS qm_app)
