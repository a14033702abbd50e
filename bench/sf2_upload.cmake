# A SoundFont 2 bank of about 150 MB imported by path and as an upload of the
# same bytes through the real backend.
if(TARGET quillmere-backend AND TARGET qm_formats_sf2)
  qm_bench(qm_sf2_upload_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sf2_upload_bench.cpp DEPS qm_formats_sf2 qm_app)
  target_compile_definitions(qm_sf2_upload_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sf2_upload_bench quillmere-backend)
endif()
