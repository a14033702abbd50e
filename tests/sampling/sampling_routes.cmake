# The live sampling stream against stand-in workers whose relay the tests
# fill themselves.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_routes_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_routes_test.cpp
          DEPS qm_sampling_routes qm_host_control)
endif()
