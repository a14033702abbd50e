# EXS24 import: the map-mode adapter against the classifier alone.
if(TARGET qm_formats_exs24)
  qm_bench(qm_exs24_import_bench
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/exs24_import_bench.cpp"
    DEPS qm_formats_exs24)
endif()
