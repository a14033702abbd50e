# Offline sampling primitives: render path, names, WAV writing, trims, pitch,
# loop wrappers and the pitch shift.
file(GLOB qm_sampling_primitives_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/primitives_*.cpp")
if(qm_sampling_primitives_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_primitives_test SOURCES ${qm_sampling_primitives_sources}
          DEPS qm_sampling qm_model qm_plughost qm_test_plugins)
endif()
