# Roads across formats: what one format's reader hands to another format's
# writer comes back as it went in, or the writer says what it left out.
file(GLOB qm_formats_roads_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/roads/*_test.cpp")
if(qm_formats_roads_test_sources AND TARGET qm_formats_korg AND TARGET qm_formats_sf2 AND TARGET qm_formats_nord AND TARGET qm_api)
  # The SFZ project export and the SFZ import that reads it back are routes of
  # the api layer: the table links it to cover every export.
  # The writers' table and the probe grid, shared by the table's tests and
  # the runs over whole banks.
  set(qm_formats_roads_shared ${CMAKE_CURRENT_LIST_DIR}/x7l/x7l_builder.cpp ${CMAKE_CURRENT_LIST_DIR}/roads/roads_writers.cpp
      ${CMAKE_CURRENT_LIST_DIR}/roads/probe_grid.cpp)
  set(qm_formats_roads_deps qm_formats_korg qm_formats_sf2 qm_formats_sfz qm_formats_gig qm_formats_kontakt qm_formats_exs24
      qm_formats_tx16wx qm_formats_ppf qm_formats_medeli qm_formats_x7l qm_formats_nord qm_api)
  qm_test(qm_formats_roads_test SOURCES ${qm_formats_roads_test_sources} ${qm_formats_roads_shared}
          DEPS ${qm_formats_roads_deps})
  # Every preset of the General MIDI banks through every writer: the longer
  # set, each writer and part of a bank a case of its own.
  qm_test(qm_formats_roads_banks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/roads/banks/roads_banks_test.cpp
          ${qm_formats_roads_shared} DEPS ${qm_formats_roads_deps} LABEL banks COST 600)
  # The committed resources (the PPF drum-kit skeleton), found from the
  # fixtures folder so that no unit's command line holds a path of this clone.
  foreach(target qm_formats_roads_test qm_formats_roads_banks_test)
    target_compile_definitions(${target} PRIVATE
      "QM_SOURCE_RESOURCES=(std::filesystem::path(QM_TEST_FIXTURES).parent_path().parent_path() / \"resources\")")
  endforeach()
endif()
