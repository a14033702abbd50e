// The device lists asked for by many clients at once, while the JACK server
// behind them is away, up, and coming and going: the backend must answer
// every request and stay up. And a port listing under way when the backend
// is killed ends with it. The test brings a dummy server of its own, in a
// /dev/shm of its own where it can, so that no other test's clients meet it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/child_spawn.hpp"
#include "http_backend_process.hpp"
#include "tests/common/proc_scan.hpp"

extern char** environ;

namespace qm::app {
namespace {

using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
namespace fs = std::filesystem;

constexpr const char* kToken = "hammer-token";

// The run's length: QM_DEVICES_HAMMER_SECONDS (60 for the full soak), else a
// shorter run that still passes through every phase several times.
int hammer_seconds() {
  if (const char* text = std::getenv("QM_DEVICES_HAMMER_SECONDS")) {
    const int seconds = std::atoi(text);
    if (seconds >= 8) return seconds;
  }
  return 16;
}

bool jackd_installed() { return std::system("command -v jackd >/dev/null 2>&1") == 0; }

// Gives this process, and what it starts, a /dev/shm of its own; false where
// mount namespaces are out of reach (the server name alone then keeps the
// test's server apart).
bool enter_own_shm(const fs::path& dir) {
  fs::create_directories(dir);
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(dir.c_str(), "/dev/shm", nullptr, MS_BIND, nullptr) == 0;
}

// A dummy JACK server under `name`, started and stopped on demand; stopped
// and reaped when it goes.
class JackServer {
 public:
  explicit JackServer(std::string name) : name_(std::move(name)) {}
  ~JackServer() { stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool start() {
    stop();
    std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server goes with the test, even one the test stopped with SIGSTOP
    // and then died (a failed assertion, a sanitizer report): it would hold
    // its name and its clients' sockets for the next run.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    qm::ChildPlan plan;
    plan.argv = argv.data();
    plan.envp = environ;
    plan.stdio[0] = plan.stdio[1] = plan.stdio[2] = null_fd;
    plan.search_path = true;
    plan.death_signal = SIGKILL;
    try {
      pid_ = qm::spawn_child(plan, "jackd");
    } catch (const std::exception&) {
      pid_ = -1;
    }
    if (null_fd >= 0) ::close(null_fd);
    if (pid_ < 0) return false;
    const std::string probe = "JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + name_ +
                              " timeout 10 jack_lsp >/dev/null 2>&1";
    // A probe that got no answer in time, twice in a row, met a server that
    // takes clients but answers none: given up, as one that does not start.
    int hung = 0;
    for (int i = 0; i < 100 && hung < 2; ++i) {
      const int status = std::system(probe.c_str());
      if (status == 0) return true;
      hung = WIFEXITED(status) && WEXITSTATUS(status) == 124 ? hung + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A stopped server still takes connections but answers none: a client
  // that opens it waits.
  void suspend() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// A server's /dev/shm and a backend's data folder, named for the test; goes
// last, on every way out: after the backend and the server, which keep files
// in the folders while they run.
struct Leftovers {
  explicit Leftovers(const std::string& name)
      : shm(fs::path("/dev/shm") / name),
        data(fs::temp_directory_path() / (name + "_data")),
        own_shm(enter_own_shm(shm)) {}
  ~Leftovers() {
    if (own_shm) ::umount2("/dev/shm", MNT_DETACH);
    std::error_code ec;
    fs::remove_all(shm, ec);
    fs::remove_all(data, ec);
  }
  fs::path shm, data;
  bool own_shm;
};

std::map<std::string, std::string> backend_env(const std::string& server, const fs::path& data) {
  return {{"QM_INTERNAL_TOKEN", kToken},
          {"JACK_DEFAULT_SERVER", server},
          {"JACK_NO_START_SERVER", "1"},
          {"QUILLMERE_USER_DATA", data.string()}};
}

TEST(HttpDevicesHammer, EightClientsWhileTheJackServerIsAwayUpAndComingAndGoing) {
  if (!jackd_installed()) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs jackd installed";
    GTEST_SKIP() << "jackd is not installed";
  }
  const std::string name = "qmhammer" + std::to_string(::getpid());
  Leftovers leftovers(name);
  JackServer server(name);

  BackendProcess be(backend_env(name, leftovers.data), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();

  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::atomic<long> unanswered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      const std::string routes[] = {"/api/midi/ports", "/api/audio/devices"};
      for (long i = t; !done.load(); ++i) {
        bool ok = false;
        try {
          ok = http_request(be.port(), "GET", routes[i % 2], {{"Authorization", std::string("Bearer ") + kToken}})
                   .status > 0;
        } catch (const std::exception&) {
          // A connection cut short: the backend went down.
        }
        (ok ? answered : unanswered).fetch_add(1);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // A quarter of the run without a server, a quarter with one, then the rest
  // with a server started and stopped every second or so.
  const int total = hammer_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  std::this_thread::sleep_until(at(total / 4));
  EXPECT_TRUE(server.start());
  std::this_thread::sleep_until(at(total / 2));
  for (int k = 0; std::chrono::steady_clock::now() < at(total); ++k) {
    if (k % 2 == 0) {
      server.stop();
    } else {
      server.start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  done = true;
  for (auto& c : clients) c.join();
  server.stop();

  EXPECT_FALSE(be.wait_exit(std::chrono::milliseconds(10)).has_value()) << "the backend died\n" << be.err();
  EXPECT_EQ(unanswered.load(), 0) << "answered " << answered.load();
  EXPECT_GT(answered.load(), 100);
  auto after = http_request(be.port(), "GET", "/api/midi/ports", {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(after.status, 200) << after.body;
}

// A killed backend runs none of its clean-up: the port listing it had under
// way, held up by a server that does not answer, must end of itself.
TEST(HttpDevicesHammer, APortListingUnderWayEndsWithAKilledBackend) {
  if (!jackd_installed()) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs jackd installed";
    GTEST_SKIP() << "jackd is not installed";
  }
  const std::string name = "qmorphan" + std::to_string(::getpid());
  Leftovers leftovers(name);
  JackServer server(name);
  ASSERT_TRUE(server.start());
  BackendProcess be(backend_env(name, leftovers.data), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();

  server.suspend();
  // Waits for the listing; cut short when the backend goes.
  std::thread client([&be] {
    try {
      (void)http_request(be.port(), "GET", "/api/midi/ports", {{"Authorization", std::string("Bearer ") + kToken}});
    } catch (const std::exception&) {
    }
  });
  const auto listing_of = [](pid_t parent) {
    for (pid_t pid : qm::test::children_of(parent)) {
      const std::string cmd = qm::test::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.find("hardware_capture") != std::string::npos && cmd.find("list-ports") != std::string::npos) return pid;
    }
    return pid_t{-1};
  };
  pid_t worker = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       worker < 0 && std::chrono::steady_clock::now() < until;) {
    worker = listing_of(be.pid());
    if (worker < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (worker > 0) {
    // Still waiting on the server a moment later: killed mid-run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(qm::test::process_state(worker), '?') << "the listing ended before the backend was killed";
  }
  be.signal(SIGKILL);
  EXPECT_TRUE(be.wait_exit(std::chrono::seconds(5)).has_value());
  client.join();
  ASSERT_GT(worker, 0) << "the backend started no port listing\n" << be.err();

  const auto gone = [worker] {
    const char state = qm::test::process_state(worker);
    return state == '?' || state == 'Z';
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !gone() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << "the port listing " << worker << " outlived its killed backend";
  // Ours to end either way, before its server goes.
  if (!gone()) ::kill(worker, SIGKILL);
  server.stop();
}

// A server that takes clients but answers none (stopped here, as one whose
// request thread waits on a request another client left half-sent) holds
// the backend's first device listing only for its bound: the listing is
// refused with the reason, the next one too (the backend starts no second
// PortAudio beside the first), and once the server answers again the
// listing names its devices.
TEST(HttpDevicesHammer, AServerThatAnswersNothingHoldsTheDeviceListOnlyForItsBound) {
  if (!jackd_installed()) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs jackd installed";
    GTEST_SKIP() << "jackd is not installed";
  }
  const std::string name = "qmmute" + std::to_string(::getpid());
  Leftovers leftovers(name);
  JackServer server(name);
  ASSERT_TRUE(server.start());
  BackendProcess be(backend_env(name, leftovers.data), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", std::string("Bearer ") + kToken}};

  server.suspend();
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Far below forever, far above the bound: load stretches neither across
    // the other.
    const auto before = std::chrono::steady_clock::now();
    const auto refused = http_request(be.port(), "GET", "/api/audio/devices", auth);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    EXPECT_GE(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("the audio server did not answer within 10 s"), std::string::npos) << refused.body;
  }
  server.resume();
  int status = 0;
  std::string body;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       status != 200 && std::chrono::steady_clock::now() < until;) {
    const auto listed = http_request(be.port(), "GET", "/api/audio/devices", auth);
    status = listed.status;
    body = listed.body;
  }
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("JACK"), std::string::npos) << body;
}

}  // namespace
}  // namespace qm::app
