// The sweep of what killed test runs left: names of a process that is gone
// go, whatever follows the process id, and nothing else does.
#include "tests/common/ended_runs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/common/temp_dir.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(EndedRuns, WhatAnEndedRunLeftGoesAndNothingElse) {
  TempDir parent("qm-ended-runs-test");
  const std::string gone = std::to_string(ended_pid());
  const std::string mine = std::to_string(::getpid());
  const std::string prefix = "qm_scratch_";
  const struct {
    std::string name;
    bool folder;
    bool swept;
  } cases[] = {
      {prefix + gone, true, true},                    // "<prefix><pid>"
      {prefix + gone + "_ATestName", true, true},     // "<prefix><pid>_<test>"
      {prefix + gone + "-Ab12cD", true, true},        // "<prefix><pid>-XXXXXX"
      {prefix + gone + "x3.midi.log", false, true},   // a file "<prefix><pid>x<n>..."
      {prefix + mine + "_ThisRun", true, false},      // this run's own
      {prefix + "1_init", true, false},               // a process that runs
      {prefix + "Ab12cD", true, false},               // no process named
      {prefix + "12345678901_long", true, false},     // no process id that long
      {"other_" + gone + "_ATestName", true, false},  // another prefix
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(parent.path() / c.name / "inside");
    } else {
      std::ofstream(parent.path() / c.name) << "log";
    }
  }
  sweep_ended_runs(prefix, parent.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(parent.path() / c.name), !c.swept) << c.name;
}

}  // namespace
}  // namespace qm::test
