# CONTRIBUTING's command for one test, against the tree it describes.
qm_test(qm_contributing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/contributing_test.cpp)
target_include_directories(qm_contributing_test PRIVATE "${PROJECT_SOURCE_DIR}")
