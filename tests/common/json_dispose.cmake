# A document let go of while no allocation succeeds: a program of its own,
# as it replaces operator new.
qm_test(qm_common_json_dispose_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_dispose_test.cpp DEPS qm_common)
