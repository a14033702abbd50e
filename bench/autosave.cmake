# The autosave write, claim and renew against zip -6 of the same document.
if(TARGET qm_api)
  qm_bench(qm_autosave_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/autosave_bench.cpp DEPS qm_api)
endif()
