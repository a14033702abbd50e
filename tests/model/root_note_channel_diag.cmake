# Root notes and the display figures of sample files (levels, bit-depth and
# channel labels, peaks, the difference of the first two channels), on
# written files in a storage sandbox.
qm_test(qm_model_root_note_channel_diag_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/root_note_channel_diag_test.cpp
  DEPS qm_app qm_model)
