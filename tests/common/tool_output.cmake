# The outside tools the tests run: a failing one is named.
qm_test(qm_tool_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_output_test.cpp)
target_include_directories(qm_tool_output_test PRIVATE "${PROJECT_SOURCE_DIR}")
