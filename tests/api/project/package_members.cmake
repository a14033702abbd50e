# Project package members judged before extraction, and their short names.
if(TARGET qm_api)
  qm_test(qm_api_package_members_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_members_test.cpp DEPS qm_api)
endif()
