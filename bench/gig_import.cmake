if(TARGET qm_formats_gig)
  qm_bench(qm_gig_import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gig_import_bench.cpp DEPS qm_formats_gig)
endif()
