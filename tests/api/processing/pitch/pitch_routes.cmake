# The root-key and fine-tune routes over HTTP on files made by sox.
if(TARGET qm_api)
  qm_test(qm_api_pitch_routes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pitch_routes_test.cpp DEPS qm_api)
endif()
