file(GLOB qm_conversion_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/conversion_*.cpp")
if(qm_conversion_test_sources)
  # The hosting library's resampling reader lives in qm_plughost; until that
  # library is part of the build, compile the reader into the test itself.
  if(NOT TARGET qm_plughost)
    list(APPEND qm_conversion_test_sources "${PROJECT_SOURCE_DIR}/platform/plughost/fallback_resampler.cpp")
  endif()
  qm_test(qm_conversion_test SOURCES ${qm_conversion_test_sources} DEPS qm_model)
endif()
