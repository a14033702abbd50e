# Log lines: the text written, with and without line times.
qm_test(qm_common_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp DEPS qm_common)
