# What the tests' killed runs leave in the temporary folder, swept.
qm_test(qm_ended_runs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ended_runs_test.cpp)
target_include_directories(qm_ended_runs_test PRIVATE "${PROJECT_SOURCE_DIR}")
