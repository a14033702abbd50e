if(TARGET qm_api)
  qm_bench(qm_export_sf2_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_sf2_bench.cpp DEPS qm_api)
endif()
