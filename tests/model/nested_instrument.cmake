qm_test(qm_nested_instrument_test SOURCES "${CMAKE_CURRENT_LIST_DIR}/nested_instrument_test.cpp" DEPS qm_model)
