// scripts/run.sh as a user starts it twice: a second start, on the port the
// first one holds or on another, never takes the first backend's token away;
// and a mistyped argument stops the script before anything is installed or
// built, as the backend itself refuses one.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/temp_dir.hpp"
#include "../http/http_test_client.hpp"
#include "script_child.hpp"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kRoot = fs::path(QM_TEST_FIXTURES).parent_path().parent_path();

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string first_line(const fs::path& p) {
  std::string text = read_all(p);
  return text.substr(0, text.find('\n'));
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    fs::create_directories(dir_.path() / "home");
  }

  std::vector<std::string> env(std::uint16_t port) const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + (dir_.path() / "home").string(),
            "QUILLMERE_USER_DATA=" + data_.string(),
            "QM_BACKEND_PORT=" + std::to_string(port),
            "QM_RUN_NO_SETUP=1",
            std::string("QM_RUN_BUILD_DIR=") + QM_TEST_BUILD_DIR,
            "QM_RUNTIME_ID=runsh" + std::to_string(::getpid()) + "p" + std::to_string(port),
            "QUILLMERE_SKIP_PREWARM=1",
            "QM_LOG_FILE="};
  }

  std::unique_ptr<Child> start(std::uint16_t port, const std::string& log) {
    return std::make_unique<Child>(std::vector<std::string>{"/bin/bash", (kRoot / "scripts" / "run.sh").string()},
                                   env(port), dir_.path(), dir_.path() / log);
  }

  // Waits until `file` exists and `port` answers; false at once when
  // `child` ended, or when it showed no progress for 30 s.
  bool wait_serving(Child& child, const fs::path& file, std::uint16_t port) {
    return qm::testtools::wait_on_child(
        child.pid(), 30s, [&] { return fs::exists(file) && port_accepts(port); }, [&] { return !child.running(); },
        50ms);
  }

  static int status_with(std::uint16_t port, const std::string& token) {
    return http_request(port, "GET", "/api/export/progress", {{"Authorization", "Bearer " + token}}).status;
  }

  std::vector<std::string> staged_left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data_))
      if (entry.path().filename().string().rfind(".run-token.", 0) == 0) left.push_back(entry.path().string());
    return left;
  }

  qm::test::TempDir dir_;
  fs::path data_;
};

TEST_F(RunScript, ASecondStartKeepsTheFirstBackendsToken) {
  const std::uint16_t port = free_port();
  auto first = start(port, "first.log");
  const fs::path token_file = data_ / "run-token";
  ASSERT_TRUE(wait_serving(*first, token_file, port)) << read_all(dir_.path() / "first.log");
  const std::string token = first_line(token_file);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(status_with(port, token), 200);

  // The same port: the start fails at once, saying on the terminal which port
  // is in use and how to choose another, before it names a token file or a
  // log; the file is the first backend's still.
  auto same = start(port, "same.log");
  EXPECT_EQ(same->wait(60s), 1) << read_all(dir_.path() / "same.log");
  const std::string said = read_all(dir_.path() / "same.log");
  // (ss shows the name of the program as the kernel keeps it: 15 bytes.)
  EXPECT_NE(said.find("127.0.0.1:" + std::to_string(port) + " is in use by quillmere-backend (process "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("QM_BACKEND_PORT="), std::string::npos) << said;
  EXPECT_EQ(said.find("token"), std::string::npos) << said;
  EXPECT_EQ(said.find("curl"), std::string::npos) << said;
  EXPECT_EQ(first_line(token_file), token);
  EXPECT_EQ(status_with(port, token), 200);
  EXPECT_EQ(staged_left(), std::vector<std::string>{});

  // Another port: that backend's token goes to a file of its own port.
  const std::uint16_t other_port = free_port();
  auto other = start(other_port, "other.log");
  const fs::path other_file = data_ / ("run-token-" + std::to_string(other_port));
  ASSERT_TRUE(wait_serving(*other, other_file, other_port)) << read_all(dir_.path() / "other.log");
  EXPECT_NE(read_all(dir_.path() / "other.log").find(other_file.string()), std::string::npos)
      << "the script names the file it will write";
  const std::string other_token = first_line(other_file);
  EXPECT_NE(other_token, token);
  EXPECT_EQ(first_line(token_file), token);
  EXPECT_EQ(status_with(port, token), 200);
  EXPECT_EQ(status_with(other_port, other_token), 200);
  EXPECT_EQ(status_with(other_port, token), 401);

  // Once the first backend has stopped, the next start takes the file again.
  other->stop();
  first->stop();
  auto next = start(port, "next.log");
  ASSERT_TRUE(wait_serving(*next, token_file, port)) << read_all(dir_.path() / "next.log");
  for (int i = 0; i < 100 && first_line(token_file) == token; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(first_line(token_file), token);
  EXPECT_EQ(status_with(port, first_line(token_file)), 200);
  next->stop();
  EXPECT_EQ(staged_left(), std::vector<std::string>{});
  // A stopped backend leaves no token file and no lock behind.
  for (const fs::path& gone :
       {token_file, fs::path(token_file.string() + ".lock"), other_file, fs::path(other_file.string() + ".lock")})
    EXPECT_FALSE(fs::exists(gone)) << gone;
}

// A typo on either command line prints the usage and exits 2: run.sh before
// it installs or builds anything (its build folder is never made), the
// backend before it serves.
TEST_F(RunScript, AnUnknownArgumentExitsTwoBeforeAnythingRuns) {
  const fs::path build = dir_.path() / "never-built";
  std::vector<std::string> vars = env(free_port());
  vars.erase(std::remove_if(vars.begin(), vars.end(),
                            [](const std::string& v) {
                              return v.rfind("QM_RUN_NO_SETUP=", 0) == 0 || v.rfind("QM_RUN_BUILD_DIR=", 0) == 0;
                            }),
             vars.end());
  vars.push_back("QM_RUN_BUILD_DIR=" + build.string());
  struct Case {
    std::vector<std::string> argv;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"/bin/bash", (kRoot / "scripts" / "run.sh").string(), "--verison"}, "Usage: scripts/run.sh"},
      {{QM_BACKEND_EXE, "--bogus"}, "Usage: quillmere-backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Child child(c.argv, vars, dir_.path(), dir_.path() / "typo.log");
    EXPECT_EQ(child.wait(30s), 2);
    const std::string log = read_all(dir_.path() / "typo.log");
    EXPECT_NE(log.find("unknown argument"), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(build));
    EXPECT_FALSE(fs::exists(data_ / "run-token"));
  }
}

// A port that is no port stops run.sh before it prints a token's path or a
// try line, stages a token or builds anything, naming the variable.
TEST_F(RunScript, ABadPortStopsTheRunBeforeAnythingIsStagedOrBuilt) {
  const fs::path build = dir_.path() / "never-built";
  for (const char* port : {"abc", "70000", "0", "80 80"}) {
    SCOPED_TRACE(port);
    std::vector<std::string> vars = env(free_port());
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [](const std::string& v) {
                                return v.rfind("QM_BACKEND_PORT=", 0) == 0 || v.rfind("QM_RUN_NO_SETUP=", 0) == 0 ||
                                       v.rfind("QM_RUN_BUILD_DIR=", 0) == 0;
                              }),
               vars.end());
    vars.push_back(std::string("QM_BACKEND_PORT=") + port);
    vars.push_back("QM_RUN_BUILD_DIR=" + build.string());
    Child child({"/bin/bash", (kRoot / "scripts" / "run.sh").string()}, vars, dir_.path(), dir_.path() / "port.log");
    EXPECT_EQ(child.wait(30s), 2);
    const std::string log = read_all(dir_.path() / "port.log");
    EXPECT_NE(log.find("QM_BACKEND_PORT must be a port number from 1 to 65535, not '" + std::string(port) + "'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("try it"), std::string::npos) << log;
    EXPECT_EQ(log.find("bearer token"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(build));
    EXPECT_FALSE(fs::exists(data_)) << "the run wrote into its data folder";
  }
}

// A setting the backend refuses ends its start before it serves: the token
// run.sh staged for it goes with it, and no token file is written.
// A start the backend refuses before it serves (a setting it does not
// take, a log file it cannot open) leaves no staged token and no token file.
TEST_F(RunScript, ASettingTheBackendRefusesLeavesNoStagedToken) {
  std::ofstream(dir_.path() / "a-file") << "x";
  const struct {
    std::string setting;
    std::string said;
  } cases[] = {
      {"QM_LOG_LEVEL=loud", "QM_LOG_LEVEL"},
      {"QM_LOG_FILE=" + (dir_.path() / "a-file" / "backend.log").string(), "cannot open the log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> vars = env(free_port());
    const std::string name = c.setting.substr(0, c.setting.find('=') + 1);
    std::erase_if(vars, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    vars.push_back(c.setting);
    Child child({"/bin/bash", (kRoot / "scripts" / "run.sh").string()}, vars, dir_.path(), dir_.path() / "refused.log");
    const int status = child.wait(30s);
    const std::string log = read_all(dir_.path() / "refused.log");
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(status, -1) << "still running:\n" << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_EQ(staged_left(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data_ / "run-token"));
  }
}

}  // namespace
}  // namespace qm::testing
