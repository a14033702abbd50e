# Kontakt instruments: the resolver's name index over a large library tree,
# the raw sample-name scan, the v3 reader and chunk scan on large files, and
# monolith extraction and name reading.
if(TARGET qm_formats_kontakt)
  qm_bench(qm_kontakt_search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_search_bench.cpp DEPS qm_formats_kontakt)
  qm_bench(qm_kontakt_v3_read_bench
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_v3_read_bench.cpp "${PROJECT_SOURCE_DIR}/tests/formats/kontakt/nki_fixture.cpp"
           DEPS qm_formats_kontakt ZLIB::ZLIB)
  qm_bench(qm_kontakt_monolith_bench
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_monolith_bench.cpp "${PROJECT_SOURCE_DIR}/tests/formats/kontakt/nki_fixture.cpp"
           DEPS qm_formats_kontakt ZLIB::ZLIB)
  qm_bench(qm_kontakt_import_bench
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/kontakt_import_bench.cpp "${PROJECT_SOURCE_DIR}/tests/formats/kontakt/nki_fixture.cpp"
           DEPS qm_formats_kontakt ZLIB::ZLIB)
endif()
