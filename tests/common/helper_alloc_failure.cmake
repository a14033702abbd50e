# Allocations refused on the shared helper threads: a program of its own, as
# it replaces operator new.
qm_test(qm_common_helper_alloc_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper_alloc_failure_test.cpp
  DEPS qm_common)
