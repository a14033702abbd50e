# The Corvane export route with a recording writer (header reads counted
# through a wrapped sf_open) and the open-folder round trip.
if(TARGET qm_api)
  qm_bench(qm_open_folder_corvane_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_folder_corvane_bench.cpp
           DEPS qm_api PkgConfig::SNDFILE)
  target_link_options(qm_open_folder_corvane_bench PRIVATE -Wl,--wrap=sf_open)
endif()
