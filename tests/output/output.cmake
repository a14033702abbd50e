if(TARGET qm_output)
  qm_test(qm_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_rate_test.cpp DEPS qm_output)
endif()
