#include "tests/tools/test_paths.hpp"

#include <mutex>
#include <set>
#include <string>

// Written by CMake at generate time: QM_PATH_FIXTURES, QM_PATH_BUILD_DIR,
// QM_PATH_BACKEND_EXE and QM_PATH_VST3_EXAMPLES as string literals.
#include "qm_test_paths.inc"

namespace qm::test_paths {

const char* fixtures() { return QM_PATH_FIXTURES; }
const char* build_dir() { return QM_PATH_BUILD_DIR; }
const char* backend_exe() { return QM_PATH_BACKEND_EXE; }
const char* vst3_examples() { return QM_PATH_VST3_EXAMPLES; }

const char* in_build(const char* relative) {
  // A set's texts never move, so the pointers handed out stay valid.
  static std::mutex mutex;
  static std::set<std::string> paths;
  std::lock_guard lock(mutex);
  return paths.insert(std::string(QM_PATH_BUILD_DIR) + "/" + relative).first->c_str();
}

}  // namespace qm::test_paths
