# The live plug-in worker: real-time pieces, the engine driven in process,
# and the worker as a process against a JACK server. Its cases share one
# JACK server and count the server's missed cycles, so they run one at a
# time (qm_test's set-up, with a resource lock added to every case).
file(GLOB qm_sampling_live_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/live_*.cpp")
if(qm_sampling_live_sources AND TARGET qm_sampling AND TARGET quillmere-backend)
  add_executable(qm_sampling_live_test ${qm_sampling_live_sources})
  target_link_libraries(qm_sampling_live_test PRIVATE qm_sampling qm_test_plugins GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(qm_sampling_live_test PRIVATE
    QM_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures" QM_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}" QM_TESTING=1
    QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_sampling_live_test quillmere-backend)
  gtest_discover_tests(qm_sampling_live_test DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 RESOURCE_LOCK qm_jack_live_worker)
endif()
