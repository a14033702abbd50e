if(TARGET qm_formats_exs24)
  qm_bench(qm_exs24_export_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/exs24_export_bench.cpp" DEPS qm_formats_exs24)
endif()
