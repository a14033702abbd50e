# Reading and writing the JSON text of a large sampling record; the memory
# of a large request body parsed and bound.
qm_bench(qm_json_text_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_text_bench.cpp DEPS qm_app)
