# Reading an SFZ project of 2,000 regions over 1,000 sample files: parsing,
# sample resolution and audio probing timed apart.
qm_bench(qm_sfz_project_bench SOURCES "${CMAKE_CURRENT_LIST_DIR}/sfz_project_bench.cpp"
  DEPS qm_formats_sfz qm_formats_kontakt qm_model PkgConfig::SNDFILE)
