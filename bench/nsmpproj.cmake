# Nord Sample Editor projects: reading and building large projects, staging
# cuts against sox, and whole exports against cp plus sox.
if(TARGET qm_formats_nord)
  qm_bench(qm_nsmpproj_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nsmpproj_bench.cpp DEPS qm_formats_nord)
  qm_bench(qm_nsmpproj_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nsmpproj_export_bench.cpp DEPS qm_formats_nord)
endif()
