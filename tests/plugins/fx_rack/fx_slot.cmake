# The FX rack's insert slots: the process-wide services and the slot against
# a fake hosting library, then the slot on the real hosting layer with the
# test bundles and the queue under the backend's own loop.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_slot_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_services_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fx_slot_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fx_slot_params_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fx_slot_native_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/plugin_thread_test.cpp
    DEPS qm_plugins)
  qm_test(qm_plugins_fx_slot_plughost_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_plughost_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()

# The editor of a slot, against a stand-in editor worker. The stand-in is built
# without sanitizers so that its crashes are real signals.
if(TARGET qm_plugins)
  add_executable(qm-fake-fx-editor ${PROJECT_SOURCE_DIR}/tests/tools/fake_fx_editor.cpp)
  target_compile_options(qm-fake-fx-editor PRIVATE -fno-sanitize=all)
  target_link_options(qm-fake-fx-editor PRIVATE -fno-sanitize=all)
  qm_test(qm_plugins_fx_slot_editor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_editor_test.cpp
    DEPS qm_plugins)
  target_compile_definitions(qm_plugins_fx_slot_editor_test PRIVATE
    "QM_FAKE_FX_EDITOR=QM_BUILD_PATH(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:qm-fake-fx-editor>,${PROJECT_BINARY_DIR}>\")")
  add_dependencies(qm_plugins_fx_slot_editor_test qm-fake-fx-editor)
endif()

# The rack's editors, against the same stand-in editor worker.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_rack_editors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_rack_editors_test.cpp
    DEPS qm_plugins)
  target_compile_definitions(qm_plugins_fx_rack_editors_test PRIVATE
    "QM_FAKE_FX_EDITOR=QM_BUILD_PATH(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:qm-fake-fx-editor>,${PROJECT_BINARY_DIR}>\")")
  add_dependencies(qm_plugins_fx_rack_editors_test qm-fake-fx-editor)
endif()

# The rack of eight inserts.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_rack_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_rack_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()

# The rack's persisted form and the rule for saved plug-in paths.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_rack_persist_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_rack_persist_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()

# The rack's parameter, routing and restore routes through the backend.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_routes_http_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_routes_http_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()

# Every class of the SDK's example bundles and of the host-contract bundle
# through the rack's routes.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_class_table_http_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_class_table_http_test.cpp
    DEPS qm_plugins qm_plughost qm_vst3 qm_test_plugins)
  add_dependencies(qm_plugins_fx_class_table_http_test quillmere-realtime-fx)
endif()

# The rack's routes with effects that show the traits of real ones.
if(TARGET qm_plugins)
  qm_test(qm_plugins_fx_real_effects_http_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_real_effects_http_test.cpp
    DEPS qm_plugins qm_test_plugins)
endif()
