#include "tests/tools/test_paths.hpp"

// Written by CMake at generate time: QM_PATH_FIXTURES, QM_PATH_BUILD_DIR and
// QM_PATH_BACKEND_EXE as string literals.
#include "qm_test_paths.inc"

namespace qm::test_paths {

const char* fixtures() { return QM_PATH_FIXTURES; }
const char* build_dir() { return QM_PATH_BUILD_DIR; }
const char* backend_exe() { return QM_PATH_BACKEND_EXE; }

}  // namespace qm::test_paths
