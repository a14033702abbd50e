# Host overhead of the in-process hosting layer against the test synth.
if(TARGET qm_plughost AND TARGET qm_vst3 AND TARGET qm_test_plugins)
  qm_bench(qm_plughost_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plughost_bench.cpp
           DEPS qm_plughost qm_vst3 qm_test_plugins)
endif()
