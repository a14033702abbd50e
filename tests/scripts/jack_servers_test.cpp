// The JACK servers scripts/test.sh runs its JACK tests against: each reachable
// under its own name, in a /dev/shm of its own where mount namespaces allow,
// named in ctest's resource file; and nothing of them outlives the run, neither
// when it stops them nor when it is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/unique_name.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "scripts";

bool jackd_installed() { return std::system("command -v jackd >/dev/null 2>&1") == 0; }
bool own_shm_possible() { return std::system("unshare --mount --propagation private -- true 2>/dev/null") == 0; }

// A process that is gone, or a zombie nobody has reaped yet.
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(long pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A bash script that sources the servers' script; its lines "key value..."
// come back by key, read as they come, so `on_line` may act on a live run.
class Script {
 public:
  explicit Script(const std::string& body)
      : dir_(fs::temp_directory_path() / qm::testtools::unique_name("qm-jacksrv")) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "run.sh") << "set -u\n. \"" << (kScripts / "jack-servers.sh").string() << "\"\n"
                                   << "echo \"shell $$\"\n"
                                   << body;
  }
  ~Script() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  template <class OnLine>
  std::map<std::string, std::vector<std::string>> run(OnLine on_line) {
    std::map<std::string, std::vector<std::string>> seen;
    const std::string command = "exec bash \"" + (dir_ / "run.sh").string() + "\" 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return seen;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      auto w = words(buf);
      if (w.empty()) continue;
      const std::string key = w.front();
      w.erase(w.begin());
      seen[key] = w;
      on_line(key, seen);
    }
    ::pclose(p);
    return seen;
  }
  std::map<std::string, std::vector<std::string>> run() {
    return run([](const std::string&, const auto&) {});
  }

 private:
  fs::path dir_;
};

#define REQUIRE_JACKD()                                                       \
  do {                                                                        \
    if (!jackd_installed()) {                                                 \
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs jackd installed"; \
      GTEST_SKIP() << "jackd is not installed";                               \
    }                                                                         \
  } while (0)

TEST(JackServers, EachIsReachableInItsOwnShmAndNothingOutlivesTheStop) {
  REQUIRE_JACKD();
  const bool own = own_shm_possible();
  Script s(
      "qm_start_jack_servers 2 \"$(dirname \"$0\")\" \"$(dirname \"$0\")/spec.json\" || echo start-failed\n"
      "echo \"names ${QM_JACK_SERVERS[*]}\"\n"
      "echo \"pids ${QM_JACK_PIDS[*]}\"\n"
      "for n in \"${QM_JACK_SERVERS[@]}\"; do\n"
      "  if (qm_in_jack_shm \"$n\" env JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=\"$n\" timeout 60 jack_lsp) >/dev/null 2>&1; "
      "then echo \"reached_$n\"; fi\n"
      "  if [ -e \"/dev/shm/jack_${n}_0_0\" ]; then echo \"outside_$n\"; fi\n"
      "done\n"
      "qm_stop_jack_servers\n"
      "echo stopped\n");
  const auto seen = s.run();
  ASSERT_EQ(seen.count("start-failed"), 0u);
  ASSERT_EQ(seen.count("stopped"), 1u);
  const auto& names = seen.at("names");
  const auto& pids = seen.at("pids");
  // Without mount namespaces two servers would share /dev/shm: one serves.
  ASSERT_EQ(names.size(), own ? 2u : 1u);
  ASSERT_EQ(pids.size(), names.size());
  if (names.size() == 2) {
    EXPECT_NE(names[0], names[1]);
  }

  std::ifstream spec_file(s.dir() / "spec.json");
  const std::string spec((std::istreambuf_iterator<char>(spec_file)), std::istreambuf_iterator<char>());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_NE(spec.find("{\"id\": \"" + names[i] + "\", \"slots\": 1}"), std::string::npos) << spec;
    EXPECT_NE(spec.find("\"mem\": [{\"id\": \"mem\", \"slots\": "), std::string::npos) << spec;
    EXPECT_EQ(seen.count("reached_" + names[i]), 1u);
    if (own) {
      EXPECT_EQ(seen.count("outside_" + names[i]), 0u) << "the server's socket is in the shared /dev/shm";
    }
    EXPECT_TRUE(process_ended(std::stol(pids[i])));
    EXPECT_FALSE(fs::exists("/dev/shm/" + names[i]));
    EXPECT_FALSE(fs::exists("/dev/shm/jack_" + names[i] + "_0_0"));
  }
}

// The script's shell is killed with no chance to stop anything: its servers
// and their watchdogs end with it, and the next run sweeps the folders they
// leave.
TEST(JackServers, AShellKilledOutrightTakesItsServersAlong) {
  REQUIRE_JACKD();
  long shell = 0;
  // The watchdog's messages go to a file: the reading ends with the shell.
  Script s("qm_start_jack_servers 1 \"$(dirname \"$0\")\" \"$(dirname \"$0\")/spec.json\" 2>\"$(dirname \"$0\")/said\" "
           "|| echo start-failed\n"
           "echo \"server ${QM_JACK_SERVERS[0]} ${QM_JACK_PIDS[0]:-0} ${QM_JACK_WATCHDOGS[0]:-0}\"\n"
           "wait\n");
  const auto seen = s.run([&](const std::string& key, const auto& so_far) {
    if (key == "shell") shell = std::stol(so_far.at("shell").at(0));
    if (key == "server" && shell > 0) ::kill(static_cast<pid_t>(shell), SIGKILL);
  });
  ASSERT_EQ(seen.count("start-failed"), 0u);
  ASSERT_EQ(seen.count("server"), 1u);
  const std::string name = seen.at("server").at(0);
  const long server = std::stol(seen.at("server").at(1));
  ASSERT_GT(server, 0);
  EXPECT_TRUE(ends_within(server, std::chrono::seconds(20))) << "the server outlived its shell";
  const long watchdog = std::stol(seen.at("server").at(2));
  ASSERT_GT(watchdog, 0);
  EXPECT_TRUE(ends_within(watchdog, std::chrono::seconds(20))) << "the watchdog outlived its shell";

  // Another run starts and stops a server of its own, and takes the folder
  // of the killed one with it.
  Script next("qm_start_jack_servers 1 \"$(dirname \"$0\")\" \"$(dirname \"$0\")/spec.json\" || echo start-failed\n"
              "qm_stop_jack_servers\n");
  EXPECT_EQ(next.run().count("start-failed"), 0u);
  EXPECT_FALSE(fs::exists("/dev/shm/" + name));
}

// A server that stops answering (here stopped by a signal, so that every
// client's request hangs, as behind a request a client left half-sent) is
// stopped by its watchdog and started again under its name with its options,
// once, and answers again; one that ended refuses at once and is left alone.
// Either way the stop leaves no server, no watchdog and no folder behind.
TEST(JackServers, AServerThatStopsAnsweringIsStartedAgainAndOneThatEndedIsNot) {
  REQUIRE_JACKD();
  struct Case {
    const char* signal;
    bool restarted;
  };
  for (const Case c : {Case{"STOP", true}, Case{"KILL", false}}) {
    SCOPED_TRACE(c.signal);
    // Probes every second, each given four (a loaded machine answers in far
    // less): a restart comes within seconds. Then a few more probes, which
    // the server, running again or ended, must not turn into another restart.
    Script s(std::string("export QM_TEST_JACK_PROBE_SECONDS=1 QM_TEST_JACK_ANSWER_SECONDS=4\n"
                         "trap qm_stop_jack_servers EXIT\n"
                         "qm_start_jack_servers 1 \"$(dirname \"$0\")\" \"$(dirname \"$0\")/spec.json\" || exit 0\n"
                         "n=\"${QM_JACK_SERVERS[0]}\" first=\"${QM_JACK_PIDS[0]}\" dog=\"${QM_JACK_WATCHDOGS[0]:-0}\"\n"
                         "echo \"server $n $first $dog\"\n"
                         "echo \"options $(tr '\\0' ' ' <\"/proc/$first/cmdline\")\"\n"
                         "limit=") +
             (c.restarted ? "45" : "0") + "\nkill -" + c.signal +
             " \"$first\"\n"
             "SECONDS=0\n"
             "while [ \"$SECONDS\" -lt \"$limit\" ] && ! qm_jack_probe \"$n\"; do sleep 0.2; done\n"
             "[ \"$SECONDS\" -lt \"$limit\" ] && echo \"answered $SECONDS\"\n"
             "sleep 6\n"
             "now=\"$(pgrep -x -P \"$dog\" jackd)\"\n"
             "echo \"now ${now:-0}\"\n"
             "[ -n \"$now\" ] && echo \"options_now $(tr '\\0' ' ' <\"/proc/$now/cmdline\")\"\n"
             "qm_stop_jack_servers\n"
             "echo stopped\n");
    std::vector<std::string> said;  // the lines of the script's own messages
    const auto seen = s.run([&](const std::string& key, const auto& so_far) {
      if (key != "[test]") return;
      std::string line = key;
      for (const auto& w : so_far.at(key)) line += " " + w;
      said.push_back(line);
    });
    ASSERT_EQ(seen.count("server"), 1u) << "the server did not start";
    ASSERT_EQ(seen.count("stopped"), 1u);
    const auto& server = seen.at("server");
    ASSERT_EQ(server.size(), 3u);
    const std::string& name = server[0];
    const long watchdog = std::stol(server[2]);
    ASSERT_GT(watchdog, 0) << "no watchdog";
    const long now = std::stol(seen.at("now").at(0));
    std::ifstream log_file(s.dir() / "jackd-1.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    const std::string line = "[test] JACK server " + name + " stopped answering; restarted";
    if (c.restarted) {
      EXPECT_EQ(seen.count("answered"), 1u) << "no answer within 45 s";
      ASSERT_GT(now, 0) << "the watchdog runs no server";
      EXPECT_EQ(seen.at("options_now"), seen.at("options")) << "started again otherwise";
      EXPECT_EQ(said, std::vector<std::string>{line});
      EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(now, 0) << "a server that ended was started again";
      EXPECT_EQ(said, std::vector<std::string>{});
      EXPECT_EQ(log.find("stopped answering"), std::string::npos) << log;
    }
    for (const long pid : {std::stol(server[1]), watchdog, now}) {
      if (pid > 0) {
        EXPECT_TRUE(ends_within(pid, std::chrono::seconds(5))) << pid << " outlived the stop";
      }
    }
    EXPECT_FALSE(fs::exists("/dev/shm/" + name));
  }
}

// The cases take slots of 512 MiB of ctest's "mem" resource; the file names
// as many as the setting says, and by default as many as the available
// memory holds, but never fewer than one case that starts the backend needs
// (three), or ctest would refuse that case.
TEST(JackServers, TheResourceFileBoundsTheCasesByTheMemory) {
  long total_kib = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    meminfo >> key >> total_kib;  // MemTotal comes first
  }
  const long most = std::max(3L, total_kib / (512L * 1024));
  struct Case {
    const char* setting;  // nullptr: unset
    long low, high;
  };
  const Case cases[] = {
      {"5", 5, 5}, {"40", 40, 40}, {"1", 3, 3}, {nullptr, 3, most}, {"0", 3, most}, {"many", 3, most}, {"-3", 3, most},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "<unset>");
    Script s(
        std::string(c.setting ? "QM_TEST_MEM_SLOTS='" + std::string(c.setting) + "'\n" : "unset QM_TEST_MEM_SLOTS\n") +
        "echo \"slots $(qm_test_mem_slots)\"\n");
    const auto seen = s.run();
    ASSERT_EQ(seen.count("slots"), 1u);
    const long slots = std::stol(seen.at("slots").at(0));
    EXPECT_GE(slots, c.low);
    EXPECT_LE(slots, c.high);
  }
}

}  // namespace
