# The FX rack's insert slots: the process-wide services and the slot against
# a fake hosting library, then the slot on the real hosting layer with the
# test bundles and the queue under the backend's own loop.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_slot_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_services_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fx_slot_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fx_slot_params_test.cpp
    DEPS qm_plugins)
  qm_test(qm_plugins_fx_slot_plughost_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_plughost_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()
