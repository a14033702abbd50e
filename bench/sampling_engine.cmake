if(TARGET qm_sampling AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_engine_run.cpp
           DEPS qm_sampling qm_test_plugins)
endif()
# The test synth sampled through the "|class=" path of a two-class bundle
# against its own bundle on the same plan.
if(TARGET qm_sampling AND TARGET qm_test_plugins)
  qm_bench(qm_sampling_class_path_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sampling_class_path_bench.cpp
           DEPS qm_sampling qm_test_plugins)
endif()
