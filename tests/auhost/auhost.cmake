# The Audio Unit tool: the release program and a test build that links the
# test units (never installed), driven as real processes.
if(TARGET qm_auhost)
  include(${CMAKE_CURRENT_LIST_DIR}/test_host.cmake)
  qm_test(qm_auhost_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/edit_test.cpp
    DEPS qm_auhost qm_au_test_units qm_common)
  target_include_directories(qm_auhost_test PRIVATE "${PROJECT_BINARY_DIR}/tests/auhost/auhost_include")
  add_dependencies(qm_auhost_test quillmere-plugin-host qm-test-plugin-host)
endif()
