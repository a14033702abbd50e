# The engine service as a real child process (its engine is a JACK client).
if(TARGET qm_engine)
  qm_test(qm_engine_service_test LOCK jack
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
    DEPS qm_engine qm_vst3 qm_common qm_test_plugins)
  target_include_directories(qm_engine_service_test PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/engine_include")
  add_dependencies(qm_engine_service_test quillmere-realtime-fx)
endif()
