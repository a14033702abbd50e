# The PPF writer: region mapping, keybank and sample copies and the waveform
# serialiser over 2,000 regions, the element-property edits of a 2 MB voice, and
# the drum patching of the shipped kit skeleton.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_writer_bench.cpp DEPS qm_formats_ppf)
  target_compile_definitions(qm_ppf_writer_bench PRIVATE QM_SOURCE_RESOURCES="${PROJECT_SOURCE_DIR}/resources")
endif()
# Wave conversion of 500 stereo files, 16-bit and 24-bit, against sox.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_writer_waves_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_writer_waves_bench.cpp DEPS qm_formats_ppf)
endif()
# write_ppf of 8 instruments x 60 stereo 24-bit regions against write_sf2.
if(TARGET qm_formats_ppf AND TARGET qm_formats_sf2)
  qm_bench(qm_ppf_writer_pack_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_writer_pack_bench.cpp
           DEPS qm_formats_ppf qm_formats_sf2)
endif()
# write_ppf_drumkit of 61 drums x 8 stereo 24-bit layers against write_ppf.
if(TARGET qm_formats_ppf)
  qm_bench(qm_ppf_writer_drumkit_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ppf_writer_drumkit_bench.cpp DEPS qm_formats_ppf)
  target_compile_definitions(qm_ppf_writer_drumkit_bench PRIVATE QM_SOURCE_RESOURCES="${PROJECT_SOURCE_DIR}/resources")
endif()
