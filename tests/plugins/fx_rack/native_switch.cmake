# A slot switched to the real engine bridge and to the Audio Unit tool's test
# build (the programs come from the native host client tests).
if(TARGET qm_plugins AND TARGET qm_auhost AND TARGET qm-fake-native-peer)
  qm_test(qm_plugins_fx_slot_switch_test JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_switch_test.cpp
    DEPS qm_plugins qm_test_plugins)
  target_include_directories(qm_plugins_fx_slot_switch_test PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/native_host_include")
  add_dependencies(qm_plugins_fx_slot_switch_test quillmere-plugin-host qm-test-plugin-host quillmere-realtime-fx)
endif()
