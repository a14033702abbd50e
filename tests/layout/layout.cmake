# The tree's include layers: no folder includes one above it, and no header
# includes itself round a circle.
qm_test(qm_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/include_layers_test.cpp)
