# The WAV/AIFF sample-set and SFZ project exports: resolution among many
# roots, naming, and whole exports against plain libsndfile and the bank writer.
if(TARGET qm_api)
  qm_bench(qm_wave_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_export_bench.cpp DEPS qm_api PkgConfig::SNDFILE)
endif()
