# The build scripts' shared rule for the number of compilers.
qm_test(qm_build_jobs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_jobs_test.cpp)
