if(TARGET qm_formats_kontakt)
  qm_bench(qm_kontakt_v3_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_v3_bench.cpp DEPS qm_formats_kontakt)
endif()
if(TARGET qm_kontakt_v3_bench)
  add_custom_command(TARGET qm_kontakt_v3_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources"
            "$<TARGET_FILE_DIR:qm_kontakt_v3_bench>/resources")
endif()
