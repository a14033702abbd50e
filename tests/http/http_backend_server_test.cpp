// Settings fixed at start, the application the backend serves, and the exit
// handlers.
#include <gtest/gtest.h>

#include "app/backend_server.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http_backend_process.hpp"
#include "http_test_client.hpp"
#include "http_test_server.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

// Checks how environment values become server settings, how the application is assembled behind
// its token, and how the process winds down. The settings tests hand an EnvMap straight to the
// readers, so this process's own environment plays no part in them. The app test builds the
// application here and queries it through a TestServer, while the exit handlers and the
// main-thread loop run in child processes because they end the process or use up state it keeps.
// The purge test works on a temporary data folder.
TEST(HttpServerSettings, UploadLimitFromTheEnvironment) {
  EXPECT_EQ(upload_limit_bytes(EnvMap{}), 1073741824);
  struct Case {
    std::string text;
    std::int64_t value;
  } cases[] = {{"1048576", 1048576}, {"  2048 ", 2048}, {"+10", 10}, {"0", 0}, {"1_000", 1000}};
  // Surrounding blanks, a leading plus and underscores between digits are accepted, so "1_000"
  // reads as 1000. "0" is a limit in its own right and does not fall back to the default.
  for (const auto& c : cases) EXPECT_EQ(upload_limit_bytes(EnvMap{{"QUILLMERE_UPLOAD_LIMIT", c.text}}), c.value);
  // A variable that is present but empty is refused, not treated as unset: the empty EnvMap above
  // gives 1073741824, while "" throws just as a unit suffix, a fraction or a hex prefix does.
  for (const char* bad : {"", "1GB", "1.5", "0x10"}) {
    EXPECT_THROW(upload_limit_bytes(EnvMap{{"QUILLMERE_UPLOAD_LIMIT", bad}}), qm::ValueError) << bad;
  }
}

TEST(HttpServerSettings, ReadsPortsTokenAndRefusesBadConfiguration) {
  ServerSettings s = read_server_settings(EnvMap{{"QM_INTERNAL_TOKEN", " tok "}, {"QM_BACKEND_PORT", "9001"}});
  EXPECT_EQ(s.backend_port, 9001);
  EXPECT_EQ(s.frontend_port, 5173);
  EXPECT_EQ(s.backend_url, "http://127.0.0.1:9001");
  EXPECT_TRUE(s.auth.auth_enforced);
  EXPECT_EQ(s.auth.internal_token, "tok");
  // Port 0 parses as an integer and is still refused. The token is supplied so that the port is
  // the only thing wrong.
  EXPECT_THROW(read_server_settings(EnvMap{{"QM_INTERNAL_TOKEN", "t"}, {"QM_BACKEND_PORT", "0"}}), RuntimeConfigError);
  // With neither a token nor QM_DEV_NO_AUTH the settings cannot be read at all; running without
  // authentication has to be asked for, as the next lines do.
  EXPECT_THROW(read_server_settings(EnvMap{}), qm::RuntimeError);
  ServerSettings open = read_server_settings(EnvMap{{"QM_DEV_NO_AUTH", "1"}});
  EXPECT_FALSE(open.auth.auth_enforced);
  EXPECT_EQ(open.runtime_id, "default");
  EXPECT_EQ(open.json_limit_bytes, 67108864);
}

// Every setting that can refuse is read while the settings are fixed, not
// later when some worker or route first needs it.
TEST(HttpServerSettings, EverySettingThatCanRefuseIsReadAtOnce) {
  struct Case {
    const char* name;
    const char* value;
    std::string message;
  } cases[] = {
      {"QM_RUNTIME_ID", "../x", "unsafe QM_RUNTIME_ID: '../x'"},
      {"QM_RUNTIME_ID", "a b", "unsafe QM_RUNTIME_ID: 'a b'"},
      {"QM_FRONTEND_PORT", "abc", "QM_FRONTEND_PORT must be an integer, got 'abc'"},
      {"QM_FRONTEND_PORT", "70000", "QM_FRONTEND_PORT out of range: 70000"},
      {"QUILLMERE_JSON_LIMIT", "64MB", "QUILLMERE_JSON_LIMIT must be an integer, got '64MB'"},
      {"QUILLMERE_JSON_LIMIT", "-1", "QUILLMERE_JSON_LIMIT must be a byte count of 0 or more, got '-1'"},
      {"QUILLMERE_UPLOAD_LIMIT", " -1048576 ",
       "QUILLMERE_UPLOAD_LIMIT must be a byte count of 0 or more, got ' -1048576 '"},
      {"QM_LOG_LEVEL", "verbose", "QM_LOG_LEVEL must be \"info\" or \"debug\", got 'verbose'"},
  };
  for (const auto& c : cases) {
    try {
      // The token is there so that a missing one cannot raise its own error and hide the setting
      // under test. The messages quote the raw text, blanks included, as the " -1048576 " case
      // shows.
      read_server_settings(EnvMap{{"QM_INTERNAL_TOKEN", "t"}, {c.name, c.value}});
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const qm::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Accepted values are normalised: the blanks around "run-2" go, and "1_024" becomes 1024.
  ServerSettings s = read_server_settings(
      EnvMap{{"QM_INTERNAL_TOKEN", "t"}, {"QM_RUNTIME_ID", " run-2 "}, {"QUILLMERE_JSON_LIMIT", "1_024"}});
  EXPECT_EQ(s.runtime_id, "run-2");
  EXPECT_EQ(s.json_limit_bytes, 1024);
}

TEST(HttpServerApp, ServesTheHttpSurfaceRoutesAndAssemblersAfterThem) {
  // The assembler has to be registered before build_app runs. Its handler copies the port, so it
  // does not depend on the settings reference staying valid after the assembler returns.
  add_app_assembler([](http::App& app, const ServerSettings& s) {
    app.add_route("GET", "/api/assembled", [port = s.backend_port](http::Request&) {
      return http::Response::json(Json{{"port", port}});
    });
  });
  ServerSettings s = read_server_settings(EnvMap{{"QM_INTERNAL_TOKEN", "tok"}});
  auto app = build_app(s, true);
  // The whole list is compared, order included, so a route added to or moved in the application
  // has to be changed here too. The assembled route follows the built-in GET and POST routes.
  EXPECT_EQ(app->describe_routes(),
            (std::vector<std::string>{"GET /api/export/progress", "POST /api/export/cancel", "GET /api/dev-features",
                                      "GET /api/midi/ports", "GET /api/audio/devices", "GET /api/assembled",
                                      "WEBSOCKET /ws/audio/input"}));
  qm::testing::TestServer server(app);
  // The token check also covers routes that an assembler adds: the same request gets 401 without
  // the header and the answer with it.
  EXPECT_EQ(qm::testing::http_request(server.port(), "GET", "/api/assembled").status, 401);
  auto ok = qm::testing::http_request(server.port(), "GET", "/api/assembled", {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(ok.body, R"({"port":8000})");
}

TEST(HttpExitHandlers, RunOnceLastRegisteredFirstAndPastFailures) {
  // In a process of its own: the handlers run once per process, so run here
  // they would be spent for the backend a later test starts in a fork.
  EXPECT_EXIT(
      {
        std::vector<std::string> ran;
        register_exit_handler("first", [&] { ran.push_back("first"); });
        register_exit_handler("failing", [&] {
          // Noted before the throw, so the final list shows both that this handler ran and that
          // "first" still ran after it.
          ran.push_back("failing");
          throw qm::RuntimeError("handler broke");
        });
        register_exit_handler("last", [&] { ran.push_back("last"); });
        run_exit_handlers();
        run_exit_handlers();  // a second stop runs nothing
        std::_Exit(ran == std::vector<std::string>{"last", "failing", "first"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "exit handler failing failed: RuntimeError: handler broke");
}

TEST(HttpPpfPurge, CountsRemovedPacksAndLogsOnlyWhenThereWereAny) {
  auto data = std::filesystem::temp_directory_path() / ("qm_purge_" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  EnvMap env{{"QUILLMERE_USER_DATA", data.string()}};
  ::testing::internal::CaptureStdout();
  // The data folder does not exist yet, which counts as nothing to purge and is no error.
  EXPECT_EQ(purge_ppf_audio("start", env), 0);
  std::filesystem::create_directories(data / "materialized-audio" / "PPF" / "one");
  std::filesystem::create_directories(data / "materialized-audio" / "PPF" / "two");
  EXPECT_EQ(purge_ppf_audio("exit", env), 2);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The capture spans both calls, so an exact match also proves that the first one, which removed
  // nothing, printed nothing.
  EXPECT_EQ(out, "[PPF] purged 2 extracted pack(s) on exit\n");
  EXPECT_FALSE(std::filesystem::exists(data / "materialized-audio" / "PPF"));
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

using namespace qm::runtime;

// The main thread runs queued user-interface tasks; a stop that arrives while
// one runs lets it finish and starts no other.
TEST(HttpMainThreadLoop, StopDuringATaskRunsNoFurtherTask) {
  // The pipe records what the child did, in order: one "t" for each task started and one "x" from
  // the exit handler.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::uint16_t port = qm::testing::free_port();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("QM_INTERNAL_TOKEN", "tok", 1);
    ::setenv("QM_BACKEND_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("QUILLMERE_UPLOAD_LIMIT");
    ::setenv("QUILLMERE_USER_DATA", "/nonexistent-qm-test-data", 1);
    int fd = fds[1];
    // Shared, so that copies of the pump count down the same number. Five tasks leave work in the
    // queue when the stop arrives after the first.
    auto queued = std::make_shared<int>(5);
    MainThreadHooks hooks;
    hooks.pump = [fd, queued](int) {
      if (*queued == 0) return 0;
      --*queued;
      ssize_t w = ::write(fd, "t", 1);
      (void)w;
      // Keeps the first task running long enough for the parent to read its "t" and send SIGTERM
      // in the middle of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return 1;
    };
    set_main_thread_hooks(hooks);
    register_exit_handler("mark", [fd] {
      ssize_t w = ::write(fd, "x", 1);
      (void)w;
    });
    // Should this return, the exit code 99 below fails the parent's check for 0 and keeps the
    // child from running on into the test framework.
    backend_main();
    ::_exit(99);
  }
  ::close(fds[1]);
  char c = 0;
  // Blocks until the first task has started, so the signal cannot arrive before it.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 't');
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string rest;
  char buf[64];
  // Reads until end of file, which comes only when every write end is closed; that is why the
  // parent closed its own copy straight after the fork.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(rest, "x");  // no second task, then the exit handlers
}

}  // namespace
}  // namespace qm::app
