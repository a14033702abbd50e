# Korg KMP files: importing a KSC of 8 KMPs against korg2gig and korgdump,
# and exporting 4 velocity layers of stereo zones against sox.
if(TARGET qm_formats_korg)
  qm_bench(qm_korg_import_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/korg_import_bench.cpp DEPS qm_formats_korg)
  qm_bench(qm_korg_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/korg_export_bench.cpp DEPS qm_formats_korg)
endif()
