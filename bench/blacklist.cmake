# Plug-in failure records: host fingerprint against sha256sum, and one
# failure recorded into a 2,000-entry blacklist with its save.
if(TARGET qm_plugins)
  qm_bench(qm_blacklist_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/blacklist_bench.cpp DEPS qm_plugins)
endif()
