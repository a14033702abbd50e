# Key-map classification of one huge instrument and of a bank of presets.
qm_bench(qm_map_mode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/map_mode_bench.cpp DEPS qm_analysis)
