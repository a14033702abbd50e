# The tests' wait on a child that a loaded machine cannot break.
qm_test(qm_child_progress_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_progress_test.cpp)
target_include_directories(qm_child_progress_test PRIVATE "${PROJECT_SOURCE_DIR}")
