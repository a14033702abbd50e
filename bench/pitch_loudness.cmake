# Loudness through POST /api/process/analyze-loudness on the real backend
# against a libebur128 program; the library call against libebur128 (in
# process, and an hour-long file as whole processes); root-key and
# fine-tune times.
if(TARGET quillmere-backend AND TARGET qm_api)
  qm_bench(qm_pitch_loudness_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pitch_loudness_bench.cpp
           DEPS qm_analysis qm_api PkgConfig::EBUR128 PkgConfig::SNDFILE)
  target_compile_definitions(qm_pitch_loudness_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_pitch_loudness_bench quillmere-backend)
endif()
