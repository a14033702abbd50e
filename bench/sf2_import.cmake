# Importing a General MIDI-sized SoundFont 2 bank, and one a tenth and ten
# times its size, against polyphone's conversion to SFZ and gigtools'
# sf2extract of the same banks in the same run (wall, CPU, peak memory).
if(TARGET qm_formats_sf2)
  qm_bench(qm_sf2_import_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sf2_import_bench.cpp" DEPS qm_formats_sf2)
endif()
