# The instrument UI automation-script runner against a plain shell start
# (see instrument_ui_bench.cpp).
if(TARGET qm_plugins)
  qm_bench(qm_instrument_ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_ui_bench.cpp DEPS qm_plugins)
endif()
