# The tree's include layers: no folder includes one above it, and no header
# includes itself round a circle.
qm_test(qm_layout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/include_layers_test.cpp)
# The backend program's unwind table holds no empty frame description at
# another's start (an exception thrown there ended the program).
qm_test(qm_layout_unwind_test RUNS_BACKEND SOURCES ${CMAKE_CURRENT_LIST_DIR}/unwind_table_test.cpp)
# One door writes: no source outside the storage layer and the writers opens
# a file for writing by itself.
qm_test(qm_layout_write_doors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_doors_test.cpp)
