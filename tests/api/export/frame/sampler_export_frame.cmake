# The sampler-format export frame in process with a writer of the test's own.
if(TARGET qm_api)
  qm_test(qm_api_sampler_export_frame_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_export_frame_test.cpp
    DEPS qm_api)
endif()
