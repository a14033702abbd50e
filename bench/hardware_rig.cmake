# Hardware rig: the capture recorder's per-block work against the JACK
# period, and the note-on to first-sound delay through qm-hwsynth (needs JACK).
if(TARGET qm_sampling)
  if(NOT TARGET qm-hwsynth)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/tools ${PROJECT_BINARY_DIR}/tests/tools)
  endif()
  qm_bench(qm_hardware_rig_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardware_rig_bench.cpp DEPS qm_sampling)
  add_dependencies(qm_hardware_rig_bench qm-hwsynth)
endif()
