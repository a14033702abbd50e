# Rendering project regions through the FX rack into new WAV files against the
# rack's tail render alone (see fx_export_bench.cpp).
if(TARGET qm_api AND TARGET qm_plugins AND TARGET qm_test_plugins)
  qm_bench(qm_fx_export_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fx_export_bench.cpp
           ${PROJECT_SOURCE_DIR}/backend/fx_rack_binding.cpp
           DEPS qm_api qm_plugins qm_test_plugins PkgConfig::SNDFILE)
  target_include_directories(qm_fx_export_bench PRIVATE ${PROJECT_SOURCE_DIR}/backend)
endif()
