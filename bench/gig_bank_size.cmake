# A whole General MIDI bank through the SoundFont 2 import and the GIG
# writer: the PCM the file stores against the bank's own sample data.
if(TARGET qm_formats_gig AND TARGET qm_formats_sf2)
  qm_bench(qm_gig_bank_size_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gig_bank_size_bench.cpp
           DEPS qm_formats_gig qm_formats_sf2)
endif()
