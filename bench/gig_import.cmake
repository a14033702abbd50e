# The GIG import through POST /api/gig/load on the real backend, and the
# reader alone, each against gigextract on the same big file in one run.
if(TARGET qm_formats_gig AND TARGET quillmere-backend AND TARGET qm_api)
  qm_bench(qm_gig_import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gig_import_bench.cpp DEPS qm_formats_gig qm_api)
  target_compile_definitions(qm_gig_import_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_gig_import_bench quillmere-backend)
endif()
