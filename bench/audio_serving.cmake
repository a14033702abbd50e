# GET /api/audio through the real backend: file throughput for 1 GB, a 1 MB
# range against dd, a 60 s crossfade preview; a render cache prune of
# 10,000 files in process.
if(TARGET quillmere-backend AND TARGET qm_api)
  qm_bench(qm_audio_serving_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_serving_bench.cpp DEPS qm_api)
  target_compile_definitions(qm_audio_serving_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>")
  add_dependencies(qm_audio_serving_bench quillmere-backend)
endif()
