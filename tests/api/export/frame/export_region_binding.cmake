# The sampler-format exports in process on regions bound without their null
# fields, against the same regions sent with them and handed over whole.
if(TARGET qm_api)
  qm_test(qm_api_export_region_binding_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_region_binding_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/formats/x7l/x7l_builder.cpp
    DEPS qm_api PkgConfig::SNDFILE)
endif()
