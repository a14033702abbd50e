# Sample import (uploads stored as WAV copies, files linked in place) against
# the real backend, with uploads sent by curl.
if(TARGET qm_api)
  qm_test(qm_api_sample_import_test RUNS_BACKEND
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_import_test.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
