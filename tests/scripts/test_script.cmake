# scripts/test.sh with its tools recorded: a failing phase stops no later one.
qm_test(qm_test_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_script_test.cpp)
target_include_directories(qm_test_script_test PRIVATE "${PROJECT_SOURCE_DIR}")
