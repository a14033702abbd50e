# Routes that write (settings, plug-in lists, sample processing, imports) on
# a file system that is full, against the real backend: 507 with the
# system's reason.
qm_test(qm_app_full_disk_e2e_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_e2e_test.cpp
  DEPS qm_app)
