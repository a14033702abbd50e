# The stereo drums of a kit made one stereo sample, and key ranges spread.
if(TARGET qm_api)
  qm_test(qm_api_kit_stereo_drums_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kit_stereo_drums_test.cpp
    DEPS qm_api)
endif()
