# Pitch analysis: units and YIN, spectral estimators, root-key detection,
# partial tracking, the tuning segment and fine-tune measurement, on tones
# made in memory and by sox.
file(GLOB qm_pitch_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_test.cpp")
if(qm_pitch_test_sources)
  qm_test(qm_pitch_test SOURCES ${qm_pitch_test_sources} DEPS qm_analysis fmt::fmt)
endif()
