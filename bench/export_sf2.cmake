if(TARGET qm_api)
  qm_bench(qm_export_sf2_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_bench.cpp DEPS qm_api)
endif()
if(TARGET qm_api)
  # Whole General MIDI banks through the import and export routes against
  # polyphone, in one run.
  qm_bench(qm_sf2_gm_banks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sf2_gm_banks_bench.cpp DEPS qm_api)
  target_compile_definitions(qm_sf2_gm_banks_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sf2_gm_banks_bench quillmere-backend)
endif()
