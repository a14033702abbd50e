# The formatting scripts: what the check answers on a difference, and that the
# fix it names makes the check pass.
qm_test(qm_format_scripts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_scripts_test.cpp)
