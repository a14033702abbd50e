# Loudness summary against libebur128; root-key and fine-tune times.
qm_bench(qm_pitch_loudness_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pitch_loudness_bench.cpp
         DEPS qm_analysis PkgConfig::EBUR128)
