# One FX insert's render paths against the hosting layer alone (see fx_slot_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_test_plugins)
  qm_bench(qm_fx_slot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_bench.cpp DEPS qm_plugins qm_test_plugins)
endif()

# A slot hosted by the realtime engine against the same slot in process.
if(TARGET qm_plugins AND TARGET qm_test_plugins AND TARGET quillmere-realtime-fx)
  qm_bench(qm_fx_slot_bridge_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_bridge_bench.cpp
           DEPS qm_plugins qm_test_plugins)
  target_compile_definitions(qm_fx_slot_bridge_bench PRIVATE
    QM_REALTIME_FX_PROGRAM="$<TARGET_FILE:quillmere-realtime-fx>")
  add_dependencies(qm_fx_slot_bridge_bench quillmere-realtime-fx)
endif()

# The rack's tail render against the plug-ins' own process calls, and the
# main-thread queue's wake latency (see fx_rack_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_test_plugins)
  qm_bench(qm_fx_rack_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_rack_bench.cpp DEPS qm_plugins qm_test_plugins)
endif()

# The rack's render with its plug-in instances on threads of their own
# against the same chain called on the render's thread (see
# fx_plugin_thread_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_test_plugins)
  qm_bench(qm_fx_plugin_thread_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_plugin_thread_bench.cpp
           DEPS qm_plugins qm_test_plugins)
endif()
