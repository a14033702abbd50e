# K-weighting and loudness measures, checked against libebur128 and on files
# made by sox.
if(TARGET PkgConfig::EBUR128)
  qm_test(qm_loudness_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/k_weighting_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loudness_test.cpp
    DEPS qm_analysis PkgConfig::EBUR128 fmt::fmt)
endif()
