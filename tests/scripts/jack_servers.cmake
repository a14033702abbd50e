# The JACK servers of scripts/test.sh, started and stopped as it does. A JACK
# program itself, so that the servers it starts live in the /dev/shm of the
# server it is handed, away from the shared one.
qm_test(qm_jack_servers_test JACK SOURCES ${CMAKE_CURRENT_LIST_DIR}/jack_servers_test.cpp)
target_include_directories(qm_jack_servers_test PRIVATE "${PROJECT_SOURCE_DIR}")
