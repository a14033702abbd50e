if(TARGET qm_formats_kontakt)
  qm_bench(qm_kontakt_v3_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_v3_bench.cpp DEPS qm_formats_kontakt)
endif()
