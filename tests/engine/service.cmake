# The engine service as a real child process (its engine is a JACK client).
if(TARGET qm_engine)
  qm_test(qm_engine_service_test JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
    DEPS qm_engine qm_vst3 qm_common qm_test_plugins)
  target_include_directories(qm_engine_service_test PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/engine_include")
  add_dependencies(qm_engine_service_test quillmere-realtime-fx)
endif()

# The voice sample cache in process, with a gated decode host.
if(TARGET qm_engine)
  qm_test(qm_engine_voice_cache_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_cache_test.cpp
    DEPS qm_engine)
endif()

# The engine's Audio Unit wrapper on the test units, in process.
if(TARGET qm_engine AND TARGET qm_auhost)
  include(${PROJECT_SOURCE_DIR}/tests/auhost/test_host.cmake)
  qm_test(qm_engine_au_effect_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/au_effect_test.cpp
    DEPS qm_engine qm_au_test_units)
endif()
