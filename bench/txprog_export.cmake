# The TX16Wx program export against cp and sox doing the files' work.
if(TARGET qm_api)
  qm_bench(qm_txprog_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/txprog_export_bench.cpp DEPS qm_api PkgConfig::SNDFILE)
endif()
