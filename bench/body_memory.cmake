# The peak memory of the real backend while it reads a large JSON body, per
# byte of the body, and what it keeps after an export body.
if(TARGET quillmere-backend)
  qm_bench(qm_body_memory_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/body_memory_bench.cpp DEPS qm_common)
  # The X7L case's template: a small library of the fuzz corpus.
  target_compile_definitions(
    qm_body_memory_bench PRIVATE QM_BACKEND_EXE="$<TARGET_FILE:quillmere-backend>"
                                 QM_X7L_TEMPLATE="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/x7l/library-motif.X7L")
  add_dependencies(qm_body_memory_bench quillmere-backend)
endif()
