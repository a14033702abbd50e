# Opening an SFZ library of 5,000 regions spread over 50 included map files
# against the same regions in one flat document: the cost of the includes.
qm_bench(qm_sfz_includes_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sfz_includes_bench.cpp"
  DEPS qm_formats_sfz qm_model)
