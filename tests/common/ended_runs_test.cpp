// The sweep of what killed test runs left: names of a process that is gone
// go, whatever follows the process id, and nothing else does.
#include "tests/common/ended_runs.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

// A run killed with a small file system mounted in its scratch (as the
// full-disk tests mount one) leaves the mount: the sweep lets it go, and a
// mount in a live run's scratch stays. A space in the path is written
// escaped in the mount table.
TEST(EndedRuns, AMountLeftInAnEndedRunsScratchIsLetGoAndTheScratchGoes) {
  TempDir parent("qm-ended-runs-mount");
  const std::string prefix = "qm_mounted_";
  const fs::path ended = parent.path() / (prefix + std::to_string(ended_pid()) + "_A Test");
  const fs::path live = parent.path() / (prefix + std::to_string(::getpid()) + "_ThisRun");
  for (const fs::path& at : {ended / "disk" / "deeper", live / "disk"}) fs::create_directories(at);
  // Whatever the test leaves mounted goes before its folder does.
  struct LetGo {
    fs::path below;
    ~LetGo() {
      for (const std::string& at : mounts_below(below)) ::umount2(at.c_str(), MNT_DETACH);
    }
  } let_go{parent.path()};
  if (::mount("tmpfs", (ended / "disk").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  fs::create_directories(ended / "disk" / "inner");
  ASSERT_EQ(::mount("tmpfs", (ended / "disk" / "inner").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", (live / "disk").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  std::ofstream(ended / "disk" / "inner" / "left.wav") << "RIFF";
  EXPECT_EQ(mounts_below(ended),
            (std::vector<std::string>{(ended / "disk" / "inner").string(), (ended / "disk").string()}));
  sweep_ended_runs(prefix, parent.path());
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(mounts_below(ended).empty());
  EXPECT_EQ(mounts_below(live), std::vector<std::string>{(live / "disk").string()});
}

}  // namespace
}  // namespace qm::test
