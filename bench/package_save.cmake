# Project package saves against zip -6 of the same files (whole processes).
if(TARGET qm_api)
  qm_bench(qm_package_save_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_save_bench.cpp DEPS qm_api)
endif()
