# The PPF writer's shipped data files: their generator (every test program
# finds them beside it, as quillmere-backend does).
if(TARGET qm_formats_ppf)
  # Regenerates the files under resources/ that the PPF writer ships:
  #   qm_make_ppf_resources <source tree>/resources
  add_executable(qm_make_ppf_resources "${CMAKE_CURRENT_LIST_DIR}/ppf/make_ppf_resources.cpp")
  target_link_libraries(qm_make_ppf_resources PRIVATE qm_formats_ppf ZLIB::ZLIB)
endif()
if(TARGET qm_formats_ppf_test)
  target_link_libraries(qm_formats_ppf_test PRIVATE ZLIB::ZLIB)
  # The committed resources, found from the fixtures folder so that no unit's
  # command line holds a path of this clone.
  target_compile_definitions(qm_formats_ppf_test PRIVATE
    "QM_SOURCE_RESOURCES=(std::filesystem::path(QM_TEST_FIXTURES).parent_path().parent_path() / \"resources\")")
endif()
