# The EXS24, Korg and Nord import routes on a 500-region instrument made by
# each format's writer, each against the SoundFont 2 import route of the
# same regions, timed in turns in one process.
if(TARGET qm_api)
  qm_bench(qm_format_import_routes_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/format_import_routes_bench.cpp" DEPS qm_api)
endif()
# The TX16Wx, X7L, Medeli and PPF import routes the same way; X7L and Medeli
# files come from the readers' test builders.
if(TARGET qm_api)
  qm_bench(qm_sampler_format_import_routes_bench
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/sampler_format_import_routes_bench.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/../tests/formats/x7l/x7l_builder.cpp"
    DEPS qm_api)
endif()
