# The fuzz of the whole HTTP surface, one program: the cases by what they
# try, the corpus, generator and backend they share in route_fuzz_support.hpp.
qm_test(qm_app_route_fuzz_test RUNS_BACKEND
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/every_route_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hostile_files_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/refused_values_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sampling_stream_test.cpp
  DEPS qm_app)
