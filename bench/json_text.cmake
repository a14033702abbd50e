# Reading and writing the JSON text of a large sampling record.
qm_bench(qm_json_text_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_text_bench.cpp DEPS qm_common)
