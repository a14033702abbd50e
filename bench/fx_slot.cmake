# One FX insert's render paths against the hosting layer alone (see fx_slot_bench.cpp).
if(TARGET qm_plugins AND TARGET qm_test_plugins)
  qm_bench(qm_fx_slot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_slot_bench.cpp DEPS qm_plugins qm_test_plugins)
endif()
