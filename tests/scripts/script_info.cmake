# Every script of scripts/ answers --help and --version and starts nothing.
qm_test(qm_script_info_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_info_test.cpp)
