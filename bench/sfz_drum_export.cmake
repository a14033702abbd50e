# The SFZ drum-kit bundle's disk steps against cp and sox.
if(TARGET qm_formats_sfz)
  qm_bench(qm_sfz_drum_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_drum_export_bench.cpp DEPS qm_formats_sfz)
endif()
