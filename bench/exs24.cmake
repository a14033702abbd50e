# EXS24 reading: text fields, header walk, record readers, property lists,
# whole files against read_file, and the sample resolver's index against find.
if(TARGET qm_formats_exs24)
  qm_bench(qm_exs24_bench
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/exs24_bench.cpp" "${PROJECT_SOURCE_DIR}/tests/formats/exs24/exs24_builder.cpp"
    DEPS qm_formats_exs24 PkgConfig::PLIST)
  target_include_directories(qm_exs24_bench PRIVATE "${PROJECT_SOURCE_DIR}/tests/formats/exs24")
  # Counted calls of the resolver's index build and of real_path.
  target_link_options(qm_exs24_bench PRIVATE
    "-Wl,--wrap=_ZN2qm7formats5exs2410index_rootERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
    "-Wl,--wrap=_ZN2qm9real_pathB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE")
endif()
