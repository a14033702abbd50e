# Kontakt instruments: the resolver's name index over a large library tree
# and the raw sample-name scan over a large buffer.
if(TARGET qm_formats_kontakt)
  qm_bench(qm_kontakt_search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_search_bench.cpp DEPS qm_formats_kontakt)
endif()
