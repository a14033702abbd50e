# The backend's side of the live plug-in worker: its rules with stand-in
# workers, then real workers of the built backend on the test synth against
# the JACK server, and the backend's own prewarm and shutdown.
if(TARGET qm_host_control)
  qm_test(qm_sampling_host_control_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_control_units_test.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/host_control_monitor_test.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/host_control_routes_test.cpp
          DEPS qm_host_control)
  file(GLOB qm_host_control_live_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/host_control_live*_test.cpp")
  if(qm_host_control_live_sources)
    qm_test(qm_sampling_host_control_live_test RUNS_BACKEND JACK
            SOURCES ${qm_host_control_live_sources} DEPS qm_host_control qm_test_plugins)
  endif()
endif()
