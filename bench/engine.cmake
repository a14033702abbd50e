# The engine's plug-in object against the plug-in's own process time, and the
# stereo file loader against sox.
if(TARGET qm_engine AND TARGET qm_test_plugins)
  qm_bench(qm_engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp DEPS qm_engine qm_vst3 qm_test_plugins)
endif()
