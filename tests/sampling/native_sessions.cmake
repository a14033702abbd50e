# Native sampling sessions: the session table and folders, the slot and tail
# rules, the orphan sweep on real folders and the render file checks on real
# files; then the backend program's start-up sweep.
file(GLOB qm_sampling_native_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/native_*_test.cpp")
list(FILTER qm_sampling_native_sources EXCLUDE REGEX "native_backend_")
if(qm_sampling_native_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_native_test SOURCES ${qm_sampling_native_sources} DEPS qm_sampling)
  qm_test(qm_sampling_native_backend_test RUNS_BACKEND
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_backend_process_test.cpp DEPS qm_sampling qm_app)
endif()
