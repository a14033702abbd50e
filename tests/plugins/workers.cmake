# The plug-in workers: the instantiation rules in process against the real
# test bundles and stand-in classes, and the editor worker as a process of
# the backend and as an entry in forked children, and the preflight worker
# as a process on the test synth.
if(TARGET qm_plugins)
  qm_test(qm_plugins_load_rules_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_load_util_test.cpp
    DEPS qm_plugins qm_test_plugins)
  qm_test(qm_plugins_workers_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_editor_worker_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/preflight_worker_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()
