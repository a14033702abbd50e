# Yamaha PPF expansion packs: the container both ways, YTWV waves, voice XML,
# the voice reader and the import, over packs built byte for byte by the test
# helper and read back by sox, sndfile-info, sha1sum, uuid and xmllint.
file(GLOB qm_formats_ppf_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ppf/*_test.cpp")
if(qm_formats_ppf_test_sources AND TARGET qm_formats_ppf)
  qm_test(qm_formats_ppf_test SOURCES ${qm_formats_ppf_test_sources} DEPS qm_formats_ppf PkgConfig::SNDFILE)
endif()
# The real backend clears a stale voice-XML cache before it serves.
if(TARGET qm_formats_ppf AND TARGET quillmere-backend)
  qm_test(qm_formats_ppf_backend_test RUNS_BACKEND SOURCES "${CMAKE_CURRENT_LIST_DIR}/ppf/ppf_backend_e2e.cpp"
          DEPS qm_formats_ppf Boost::headers Threads::Threads)
endif()
