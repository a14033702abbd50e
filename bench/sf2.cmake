# SoundFont 2 bank writing from 500 stereo regions against sox concatenating
# the same files, and the hard verification of that bank.
if(TARGET qm_formats_sf2)
  qm_bench(qm_sf2_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sf2_bench.cpp DEPS qm_formats_sf2)
endif()
