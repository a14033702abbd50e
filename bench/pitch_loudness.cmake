# Loudness summary against libebur128 (in process, and an hour-long file as
# whole processes); root-key and fine-tune times.
qm_bench(qm_pitch_loudness_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pitch_loudness_bench.cpp
         DEPS qm_analysis PkgConfig::EBUR128 PkgConfig::SNDFILE)
