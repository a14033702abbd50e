file(GLOB qm_model_metadata_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_model_metadata_sources)
  qm_test(qm_model_metadata_test SOURCES ${qm_model_metadata_sources} DEPS qm_model)
endif()
