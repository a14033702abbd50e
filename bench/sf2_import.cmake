# Importing a large SoundFont 2 bank (empty and filled private folder) against
# gigtools' sf2extract of the same bank in the same run.
if(TARGET qm_formats_sf2)
  qm_bench(qm_sf2_import_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sf2_import_bench.cpp" DEPS qm_formats_sf2)
endif()
