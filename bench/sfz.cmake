# SFZ drum kits: text model both ways, stable ids, kit building, planning, validation and the kit document.
if(TARGET qm_formats_sfz)
  qm_bench(qm_sfz_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_bench.cpp DEPS qm_formats_sfz)
  qm_bench(qm_sfz_validate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_validate_bench.cpp DEPS qm_formats_sfz)
  qm_bench(qm_sfz_document_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sfz_document_bench.cpp DEPS qm_formats_sfz)
endif()
