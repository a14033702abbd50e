# Live plug-in host control: load to ready on a standby worker against a
# cold worker start, and a park and resume round trip (needs JACK).
if(TARGET qm_host_control AND TARGET quillmere-backend AND TARGET qm_test_plugins)
  qm_bench(qm_host_control_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_control_bench.cpp
           DEPS qm_host_control qm_test_plugins)
  target_compile_definitions(qm_host_control_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_host_control_bench quillmere-backend)
endif()
