// Every test program, and every program it starts, keeps its data, settings
// and caches in folders of its build tree, never in the account's own: two
// test runs on one machine (a CI run beside a developer's suite) would share
// the account's data folder, and what one run's backend empties at its start
// the other may be using. Set before main, before any thread, so every
// later read of the environment and every child sees it; a test that wants
// another place still sets its own. A data folder named for the whole
// account (QUILLMERE_USER_DATA, QM_USER_DATA) is not the tests' either.
#include <cstdlib>
#include <string>

#include "tests/tools/test_paths.hpp"

namespace {

__attribute__((constructor)) void use_the_build_trees_data_folders() {
  const std::string base = std::string(qm::test_paths::build_dir()) + "/test-home";
  ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  ::unsetenv("QUILLMERE_USER_DATA");
  ::unsetenv("QM_USER_DATA");
}

}  // namespace
