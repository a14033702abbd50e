# The name our audio clients show in a JACK server's graph.
if(TARGET qm_devices)
  qm_test(qm_devices_audio_client_test JACK
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_client_test.cpp
    DEPS qm_devices)
endif()
