if(TARGET qm_formats_x7l)
  qm_bench(qm_x7l_open_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_open_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
  qm_bench(qm_x7l_extract_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_extract_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
endif()
if(TARGET qm_formats_x7l)
  qm_bench(qm_x7l_import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_import_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
endif()
if(TARGET qm_formats_x7l)
  qm_bench(qm_x7l_rewrite_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_rewrite_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
endif()
if(TARGET qm_formats_x7l)
  qm_bench(qm_x7l_mute_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_mute_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
endif()
if(TARGET qm_formats_x7l)
  qm_bench(qm_x7l_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/x7l_export_bench.cpp
           "${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp" DEPS qm_formats_x7l)
endif()
