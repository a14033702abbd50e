# Opening a 2 GB project package of 500 samples, first into an empty store
# and again into the filled one, against unzip and sha256sum.
if(TARGET qm_api)
  qm_bench(qm_package_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_load_bench.cpp DEPS qm_api)
endif()
