# Native sampling sessions: the session table and folders, the slot and tail
# rules, the orphan sweep on real folders and the render file checks on real
# files; then the backend program's start-up sweep.
file(GLOB qm_sampling_native_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/native_*_test.cpp")
list(FILTER qm_sampling_native_sources EXCLUDE REGEX "native_(backend_process|routes_e2e)_test")
if(qm_sampling_native_sources AND TARGET qm_sampling)
  qm_test(qm_sampling_native_test SOURCES ${qm_sampling_native_sources} DEPS qm_sampling)
  qm_test(qm_sampling_native_backend_test RUNS_BACKEND
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_backend_process_test.cpp DEPS qm_sampling qm_app)
endif()
# The session routes and the run stream over HTTP.
if(TARGET qm_sampling_routes)
  qm_test(qm_sampling_native_routes_test RUNS_BACKEND
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_routes_e2e_test.cpp DEPS qm_sampling qm_app)
endif()
