// The real quillmere-backend, started on a free port and driven over
// sockets: start-up, the request layers, the HTTP-surface routes and the
// orderly stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/json_text.hpp"
#include "http_backend_process.hpp"
#include "http_test_socket.hpp"
#include "tests/common/temp_dir.hpp"

namespace qm::app {
namespace {

using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "e2e-token-123";
const std::string kBearer = std::string("Bearer ") + kToken;

std::map<std::string, std::string> token_env(std::map<std::string, std::string> extra = {}) {
  extra["QM_INTERNAL_TOKEN"] = kToken;
  return extra;
}

TEST(HttpBackendE2E, ServesBehindTheLayersAndStopsInOrderOnSigterm) {
  // A data folder of its own: packs other tests extracted into a shared one
  // would be purged at the start and log a line this test says is absent.
  const qm::test::TempDir data("qm-e2e-data");
  BackendProcess be(token_env({{"QUILLMERE_UPLOAD_LIMIT", "1048576"}, {"QUILLMERE_USER_DATA", data.path().string()}}),
                    free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto port = be.port();

  EXPECT_EQ(http_request(port, "GET", "/api/export/progress").status, 401);
  auto progress = http_request(port, "GET", "/api/export/progress", {{"Authorization", kBearer}});
  EXPECT_EQ(progress.status, 200);
  EXPECT_EQ(
      progress.body,
      R"({"active":false,"format":"","current":0,"total":0,"percent":0,"label":"","elapsed_seconds":0.0,"cancel_requested":false})");
  auto cancel = http_request(port, "POST", "/api/export/cancel", {{"Authorization", kBearer}});
  EXPECT_EQ(cancel.body, R"({"accepted":false})");
  auto dev = http_request(port, "GET", "/api/dev-features", {{"Authorization", kBearer}});
  EXPECT_EQ(dev.body, R"({"exzImport":false,"nsmp3Import":false,"corvane":false})");

  auto foreign = http_request(port, "GET", "/api/export/progress", {{"Authorization", kBearer}, {"Host", "evil.test"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "Invalid host header");

  auto preflight = http_request(port, "OPTIONS", "/api/export/cancel",
                                {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin").value_or(""), "http://localhost:5173");
  auto refused = http_request(port, "OPTIONS", "/api/export/cancel",
                              {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Disallowed CORS origin");

  auto declared =
      http_request(port, "POST", "/api/export/cancel", {{"Authorization", kBearer}}, std::string(1048577, 'x'));
  EXPECT_EQ(declared.status, 413);
  EXPECT_NE(declared.body.find("Upload is 1 MB"), std::string::npos) << declared.body;
  be.signal(SIGTERM);
  auto status = be.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::string out = be.out();
  EXPECT_NE(out.find("Backend Server started on http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[SHUTDOWN] signal 15 received; running exit handlers\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[PPF]"), std::string::npos);  // nothing to purge: no line
}

// An interrupt and a closed terminal stop the backend through the same exit
// path as SIGTERM: the shutdown line with the signal's number, status 0.
TEST(HttpBackendE2E, ABackendGoesWithTheTestThatStartedIt) {
  // A test that dies without its destructors (an abort, a sanitizer report)
  // must not leave its server running on the machine.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a fresh process of the test
  // program, which finds the parent's file through the environment.
  // Only the parent makes the folder: the child ends by _Exit, which would
  // leave a folder of its own behind at every run.
  const char* given = std::getenv("QM_TEST_ORPHAN_PID_FILE");
  std::optional<qm::test::TempDir> dir;
  if (given == nullptr) dir.emplace("qm-backend-orphan");
  const std::filesystem::path pid_file = given != nullptr ? std::filesystem::path(given) : dir->path() / "pid";
  ::setenv("QM_TEST_ORPHAN_PID_FILE", pid_file.c_str(), 1);
  EXPECT_EXIT(
      {
        BackendProcess be(token_env(), free_port());
        if (!be.wait_ready()) std::_Exit(3);
        std::ofstream(pid_file) << be.pid();
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(9), "");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid) << "the backend never started";
  // Gone, or a zombie that nobody reaps any more.
  const auto gone = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::unsetenv("QM_TEST_ORPHAN_PID_FILE");
  EXPECT_TRUE(gone()) << "backend " << pid << " outlived its test";
  if (!gone()) ::kill(pid, SIGKILL);
}

TEST(HttpBackendE2E, SigintAndSighupStopInOrderWithTheirNumbers) {
  for (int sig : {SIGINT, SIGHUP}) {
    BackendProcess be(token_env(), free_port());
    ASSERT_TRUE(be.wait_ready()) << be.err();
    be.signal(sig);
    auto status = be.wait_exit();
    ASSERT_TRUE(status) << sig;
    EXPECT_EQ(*status, 0) << sig;
    EXPECT_NE(be.out().find("[SHUTDOWN] signal " + std::to_string(sig) + " received; running exit handlers"),
              std::string::npos)
        << sig << ": " << be.out();
  }
}

TEST(HttpBackendE2E, TakenPortEndsTheStartWithStatus1) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  BackendProcess be(token_env(), taken.local_endpoint().port());
  auto status = be.wait_exit();
  ASSERT_TRUE(status) << "the backend kept running without serving";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(be.err().find("could not listen on 127.0.0.1:"), std::string::npos) << be.err();
  EXPECT_EQ(be.out().find("Backend Server started"), std::string::npos);
}

// With QM_LOG_FILE the log goes to that file (its folder made), and the
// standard output says only where.
TEST(HttpBackendE2E, WritesItsLogToTheNamedFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qm_log_file_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::filesystem::path log = dir / "logs" / "backend.log";
  {
    BackendProcess be(token_env({{"QM_LOG_FILE", log.string()}}), free_port());
    ASSERT_TRUE(be.wait_ready()) << be.err();
    EXPECT_EQ(http_request(be.port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).status, 200);
    be.signal(SIGTERM);
    ASSERT_TRUE(be.wait_exit());
    EXPECT_NE(be.out().find("[LOG] writing the log to " + log.string()), std::string::npos) << be.out();
    EXPECT_EQ(be.out().find("Backend Server started"), std::string::npos) << be.out();
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Backend Server started on"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST(HttpBackendE2E, RefusesToStartWithBadSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1"},
      {{{"QM_DEV_NO_AUTH", "true"}}, "No QM_INTERNAL_TOKEN and QM_DEV_NO_AUTH != 1"},
      {token_env({{"QUILLMERE_UPLOAD_LIMIT", "1GB"}}), "QUILLMERE_UPLOAD_LIMIT"},
      {token_env({{"QUILLMERE_JSON_LIMIT", "64MB"}}), "QUILLMERE_JSON_LIMIT must be an integer, got '64MB'"},
      // A negative limit would start a backend that refuses every body.
      {token_env({{"QUILLMERE_JSON_LIMIT", "-1"}}),
       "ValueError: QUILLMERE_JSON_LIMIT must be a byte count of 0 or more, got '-1'"},
      {token_env({{"QUILLMERE_UPLOAD_LIMIT", "-5"}}),
       "ValueError: QUILLMERE_UPLOAD_LIMIT must be a byte count of 0 or more, got '-5'"},
      // Refused at start, not when the first worker is spawned.
      {token_env({{"QM_RUNTIME_ID", "../x"}}), "RuntimeConfigError: unsafe QM_RUNTIME_ID: '../x'"},
      {token_env({{"QM_FRONTEND_PORT", "http"}}),
       "RuntimeConfigError: QM_FRONTEND_PORT must be an integer, got 'http'"},
      {token_env({{"QM_FRONTEND_PORT", "0"}}), "RuntimeConfigError: QM_FRONTEND_PORT out of range: 0"},
      {token_env({{"QM_LOG_LEVEL", "verbose"}}),
       "ValueError: QM_LOG_LEVEL must be \"info\" or \"debug\", got 'verbose'"},
      {token_env({{"QM_LOG_FILE", "/proc/version/backend.log"}}), "cannot open the log file /proc/version/backend.log"},
  };
  for (const auto& c : cases) {
    BackendProcess be(c.env, free_port());
    auto status = be.wait_exit();
    ASSERT_TRUE(status) << c.message;
    EXPECT_EQ(*status, 1) << c.message;
    EXPECT_NE(be.err().find(c.message), std::string::npos) << be.err();
    EXPECT_EQ(be.out().find("Backend Server started"), std::string::npos) << be.out();
  }
}

// What one process costs the machine: its threads, and how often they have
// gone to sleep to be woken (voluntary context switches) so far. Switches
// forced on them (other processes wanting the cores) are what the machine's
// load makes, not the code, and are left out.
struct ProcessLoad {
  std::size_t threads = 0;
  std::uint64_t switches = 0;
};

ProcessLoad process_load(pid_t pid) {
  ProcessLoad load;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      constexpr const char* key = "voluntary_ctxt_switches:";
      if (line.rfind(key, 0) == 0) {
        load.switches += std::stoull(line.substr(std::strlen(key)));
        seen = true;
      }
    }
    if (seen) ++load.threads;
  }
  return load;
}

// 520 sockets that send their request head one line at a time: more than
// there are request threads. They cost the server no thread while their
// heads are incomplete, so an authenticated request is served at once.
TEST(HttpBackendE2E, SlowHeaderSocketsDoNotStarveAnAuthenticatedRequest) {
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 520; ++i) {
    slow.push_back(qm::testing::connect_to(ioc, be.port()));
    boost::asio::write(slow.back(), boost::asio::buffer(std::string("GET /api/export/progress HTTP/1.1\r\n")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& s : slow) boost::asio::write(s, boost::asio::buffer(std::string("X-Slow: 1\r\n")));

  // The answer must come within 1 s; the client gives up after 3 s so that
  // the test stays short when it does not.
  auto start = std::chrono::steady_clock::now();
  std::string answer =
      qm::testing::raw_exchange(be.port(),
                                "GET /api/export/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
                                    "\r\nConnection: close\r\n\r\n",
                                std::chrono::seconds(3));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_LT(waited, std::chrono::seconds(1));
}

// Idle keep-alive connections wait on the event loop: no thread each, and no
// wake-ups while nothing happens. Both are measured as differences within
// the one process, so that whatever else it starts meanwhile (a standby
// worker's monitor, a pool thread a busy machine made a request start)
// cannot pass for a connection's cost: the threads it holds with 400 idle
// connections against those it holds just after they closed (a thread per
// connection would be 400 more), and its wake-ups a second with them against
// its wake-ups a second with none (a poll per connection would be hundreds).
TEST(HttpBackendE2E, IdleKeepAliveConnectionsCostNoThreadsAndNoWakeups) {
  using Clock = std::chrono::steady_clock;
  BackendProcess be(token_env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  const auto rate = [&](Clock::time_point end) {
    const auto from = Clock::now();
    const ProcessLoad first = process_load(be.pid());
    std::this_thread::sleep_until(end);
    const ProcessLoad last = process_load(be.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return (static_cast<double>(last.switches) - static_cast<double>(first.switches)) / seconds;
  };
  const double quiet_rate = rate(Clock::now() + std::chrono::seconds(2));

  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  // The server closes a connection idle for 5 s; the measurements end well
  // before the first one would, so that no close counts as a wake-up.
  const Clock::time_point first_sent = Clock::now();
  for (int i = 0; i < 400; ++i) {
    idle.push_back(qm::testing::connect_to(ioc, be.port()));
    boost::asio::write(idle.back(),
                       boost::asio::buffer("GET /api/export/progress HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                           kBearer + "\r\n\r\n"));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(idle.back(), buffer, res);
    ASSERT_EQ(res.result_int(), 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // requests finish
  const Clock::time_point first_closes = first_sent + std::chrono::milliseconds(4500);
  const Clock::time_point window_end = std::min(Clock::now() + std::chrono::seconds(2), first_closes);
  ASSERT_GT(window_end - Clock::now(), std::chrono::milliseconds(250))
      << "400 requests took longer than the idle timeout leaves to measure";
  const double idle_rate = rate(window_end);
  const std::size_t held = process_load(be.pid()).threads;
  for (auto& socket : idle) socket.close();
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server sees them close
  const std::size_t freed = process_load(be.pid()).threads;

  EXPECT_LT(static_cast<std::int64_t>(held) - static_cast<std::int64_t>(freed), 200)
      << "threads: " << held << " with 400 idle connections, " << freed << " once they closed";
  EXPECT_LT(idle_rate, quiet_rate + 100.0)
      << "wake-ups a second: " << quiet_rate << " with no connection, " << idle_rate << " with 400 idle ones";
}

TEST(HttpBackendE2E, DevelopmentRunWithoutTokenWarnsAndServesOpenly) {
  BackendProcess be({{"QM_DEV_NO_AUTH", "1"}}, free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_EQ(http_request(be.port(), "GET", "/api/export/progress").status, 200);
  EXPECT_NE(be.err().find("WITHOUT a token"), std::string::npos);
  // A configured token is enforced whatever QM_DEV_NO_AUTH says.
  BackendProcess both(token_env({{"QM_DEV_NO_AUTH", "1"}}), free_port());
  ASSERT_TRUE(both.wait_ready()) << both.err();
  EXPECT_EQ(http_request(both.port(), "GET", "/api/export/progress").status, 401);
}

TEST(HttpBackendE2E, ExtractedVoicePackAudioIsPurgedAtStartAndAtExit) {
  auto data = std::filesystem::temp_directory_path() / ("qm_e2e_data_" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  auto ppf = data / "materialized-audio" / "PPF";
  std::filesystem::create_directories(ppf / (std::string(64, 'a') + "-m1"));
  std::filesystem::create_directories(ppf / (std::string(64, 'b') + "-m1"));
  std::filesystem::create_directories(data / "materialized-audio" / "KMP" / "keep");
  BackendProcess be(token_env({{"QUILLMERE_USER_DATA", data.string()}}), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  EXPECT_NE(be.out().find("[PPF] purged 2 extracted pack(s) on start\n"), std::string::npos) << be.out();
  EXPECT_FALSE(std::filesystem::exists(ppf));
  std::filesystem::create_directories(ppf / (std::string(64, 'c') + "-m1"));
  be.signal(SIGTERM);
  ASSERT_EQ(be.wait_exit().value_or(-1), 0);
  std::string out = be.out();
  auto shutdown = out.find("[SHUTDOWN] signal 15");
  auto purge = out.find("[PPF] purged 1 extracted pack(s) on exit");
  ASSERT_NE(purge, std::string::npos) << out;
  EXPECT_LT(shutdown, purge);
  EXPECT_TRUE(std::filesystem::exists(data / "materialized-audio" / "KMP" / "keep"));
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace qm::app
