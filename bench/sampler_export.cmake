if(TARGET qm_api)
  qm_bench(qm_sampler_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampler_export_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_api)
endif()
if(TARGET qm_sampler_export_bench)
  # The Kontakt v3 writer packs the template that ships beside the program.
  add_custom_command(TARGET qm_sampler_export_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources"
            "$<TARGET_FILE_DIR:qm_sampler_export_bench>/resources")
endif()
