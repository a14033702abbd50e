# The checksum launcher of Clang's precompiled headers (cmake/pch/pch_sum.sh).
qm_test(qm_pch_sum_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pch_sum_test.cpp)
