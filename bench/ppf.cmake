# Yamaha PPF packs: the container walk of a 1 GB pack against sha1sum over its
# waves, and wave building with pack assembly.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_container_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_container_bench.cpp DEPS qm_formats_ppf)
endif()
# Wave decoding against a plain byte-swapping copy, and a large voice XML.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_wave_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_wave_bench.cpp DEPS qm_formats_ppf)
endif()
# The voice reader: 500 stereo pairs written as WAVs, against libsndfile
# alone, and 8 threads against 1 into one folder.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_voice_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_voice_bench.cpp DEPS qm_formats_ppf)
endif()
# The whole-pack import of 50 voices over 500 shared stereo pairs, split into
# its steps, against the SoundFont 2 reader importing the same samples.
if(TARGET qm_formats_ppf AND TARGET qm_formats_sf2)
  qm_bench(qm_ppf_import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_import_bench.cpp DEPS qm_formats_ppf qm_formats_sf2)
endif()
