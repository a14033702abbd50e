// scripts/test.sh as a newcomer meets it: a case that fails in ctest stops
// nothing after it. The unprivileged rerun, the release build, the tree
// scripts/run.sh builds and the fuzz smoke still run, and the script exits
// non-zero at the end, naming the phases that failed. Every tool the script
// would build, install or start with is a recorder here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../common/temp_dir.hpp"
#include "tests/common/tool_output.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(QM_TEST_FIXTURES).parent_path().parent_path();

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_tool(const fs::path& bin, const std::string& name, const std::string& body) {
  const fs::path tool = bin / name;
  std::ofstream(tool) << "#!/bin/sh\n" << body;
  ::chmod(tool.c_str(), 0755);
}

TEST(TestScript, AFailingCtestStillRunsTheLaterPhasesAndTheRunFails) {
  qm::test::TempDir dir("qm-test-script");
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const std::string called = (dir.path() / "called").string();
  // Each recorder succeeds: pgrep saying a JACK server runs keeps the
  // script from clearing the machine's JACK memory, and no server, user or
  // package is made.
  const std::string record = "echo \"$(basename \"$0\") $*\" >> '" + called + "'\n";
  for (const char* tool : {"ninja", "apt-get", "sudo", "useradd", "python3", "pgrep", "setpriv", "jackd", "clang++"})
    write_tool(bin, tool, record);
  // The configure step makes its build folder, as cmake does; ctest fails as
  // a run with a failing case does.
  write_tool(bin, "cmake", record + "[ \"$1\" = -S ] && mkdir -p \"$4\"\nexit 0\n");
  write_tool(bin, "ctest", record + "exit 8\n");
  write_tool(bin, "dpkg-query", "printf 'install ok installed'\n");
  const fs::path trees = dir.path() / "trees";
  const std::string command = "env -i PATH='" + bin.string() + ":/usr/bin:/bin' HOME='" + dir.path().string() +
                              "' QM_TEST_BUILD_DIR='" + (trees / "test").string() + "' QM_TEST_RELEASE_BUILD_DIR='" +
                              (trees / "release").string() + "' QM_TEST_RUN_BUILD_DIR='" + (trees / "run").string() +
                              "' QM_FUZZ_BUILD_DIR='" + (trees / "fuzz").string() + "' QM_TEST_JACK_SERVERS=1 bash '" +
                              (kRoot / "scripts" / "test.sh").string() + "' </dev/null";
  int status = 0;
  const std::string said = qm::test::tool_output(command, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << said;
  EXPECT_NE(said.find("[test] tests failed; the later phases still run"), std::string::npos) << said;
  EXPECT_NE(said.find("[test] failed: tests"), std::string::npos) << said;

  const std::string calls = slurp(called);
  const std::size_t tests = calls.find("ctest ");
  ASSERT_NE(tests, std::string::npos) << calls;
  // After the failing tests, in their order.
  std::size_t at = tests;
  for (const std::string& later :
       {std::string("cmake --build ") + (trees / "release").string(), "cmake --build " + (trees / "run").string(),
        "cmake --build " + (trees / "fuzz").string()}) {
    SCOPED_TRACE(later);
    const std::size_t next = calls.find(later, at);
    EXPECT_NE(next, std::string::npos) << calls;
    if (next != std::string::npos) at = next;
  }
  if (::getuid() == 0) {
    EXPECT_NE(calls.find("python3 ", tests), std::string::npos) << "no unprivileged rerun:\n" << calls;
  }
}

}  // namespace
}  // namespace qm::testing
