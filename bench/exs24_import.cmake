# EXS24 import: the map-mode adapter against the classifier alone, import
# plans, and whole imports against probing their sample files alone.
if(TARGET qm_formats_exs24)
  qm_bench(qm_exs24_import_bench
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/exs24_import_bench.cpp" "${PROJECT_SOURCE_DIR}/tests/formats/exs24/exs24_builder.cpp"
    DEPS qm_formats_exs24)
  target_include_directories(qm_exs24_import_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests/formats/exs24")
endif()
