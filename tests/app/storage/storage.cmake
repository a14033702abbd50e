# Storage policy: allowed roots, documents tree, workspaces, private audio
# store, upload staging, sample paths, file names and the unsaved-session
# discard. Every test source of this folder belongs to the program.
file(GLOB qm_app_storage_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
if(qm_app_storage_sources AND TARGET qm_model)
  qm_test(qm_app_storage_test SOURCES ${qm_app_storage_sources} DEPS qm_app qm_model)
endif()
