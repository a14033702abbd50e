#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "../spawn_self.hpp"
#include "../temp_dir.hpp"

using namespace std::chrono_literals;
using qm::Json;

namespace {

// Collects what a worker reports, in order, for assertions after wait().
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<Json> messages;
  int exits = 0;

  void add(std::string e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

qm::WorkerSpawn shell(const std::string& script, Recorder* rec = nullptr) {
  qm::WorkerSpawn s;
  s.argv = {"/bin/sh", "-c", script};
  s.env = qm::environment_map();
  s.log_tag = "TESTWORKER";
  if (rec != nullptr) {
    s.on_message = [rec](const Json& j) {
      {
        std::lock_guard lock(rec->mu);
        rec->messages.push_back(j);
      }
      rec->add("msg:" + qm::to_json_text(j, qm::JsonStyle::Protocol));
    };
    s.on_text = [rec](const std::string& t) { rec->add("text:" + t); };
    s.on_exit = [rec](int status) {
      {
        std::lock_guard lock(rec->mu);
        ++rec->exits;
      }
      rec->add("exit:" + std::to_string(status));
    };
  }
  return s;
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

bool has_unreaped_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

}  // namespace

TEST(WorkerProcess, DeliversJsonTextAndPartialLastLineThenExit) {
  Recorder rec;
  qm::WorkerProcess w(
      shell(R"(printf '{"a": 1}\nnot json\n\n{"b": [1, 2.5]}\r\n{"c": NaN}\n{"last": true}'; exit 7)", &rec));
  EXPECT_GT(w.pid(), 0);
  EXPECT_EQ(w.wait(), 7);
  // wait() returns only after every line and the exit were handed over.
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{
                                "msg:{\"a\": 1}",
                                "text:not json",
                                "msg:{\"b\": [1, 2.5]}",
                                "msg:{\"c\": NaN}",
                                "msg:{\"last\": true}",
                                "exit:7",
                            }));
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.stop(), 7);  // stopping a finished worker only reports
  EXPECT_EQ(rec.exits, 1);
}

// A line the first handler takes reaches no other, whether it is JSON or
// not; the lines it leaves are handed on as ever, in order, and a handler
// that throws leaves its line to them.
TEST(WorkerProcess, ALineTakenFirstGoesToNoOtherHandler) {
  Recorder rec;
  qm::WorkerSpawn spec =
      shell(R"(printf '{"take": 1}\n{"keep": 2}\ntake me\nkeep me\n\n{"throw": 3}\n{"take": 4}')", &rec);
  spec.take_line = [&rec](std::string& line) {
    if (line.find("throw") != std::string::npos) throw std::runtime_error("no");
    if (line.find("take") == std::string::npos) return false;
    rec.add("taken:" + std::move(line));
    return true;
  };
  qm::WorkerProcess w(std::move(spec));
  ASSERT_EQ(w.wait(), 0);
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{
                                "taken:{\"take\": 1}",
                                "msg:{\"keep\": 2}",
                                "taken:take me",
                                "text:keep me",
                                "msg:{\"throw\": 3}",
                                "taken:{\"take\": 4}",
                                "exit:0",
                            }));
}

TEST(WorkerProcess, VeryLongLineArrivesWhole) {
  Recorder rec;
  qm::WorkerProcess w(shell(R"(printf '"'; head -c 3000000 /dev/zero | tr '\0' 'a'; printf '"\n')", &rec));
  ASSERT_EQ(w.wait(), 0);
  ASSERT_EQ(rec.messages.size(), 1u);
  ASSERT_TRUE(rec.messages[0].is_string());
  EXPECT_EQ(rec.messages[0].get<std::string>().size(), 3000000u);
}

// A pipe made large fills with lines of every size while the handler holds
// the reader up (a long line may then be read whole at once): each line
// still arrives whole and in order, a blank one is dropped, and the line
// written after a pause, and the unfinished last one, follow.
TEST(WorkerProcess, LinesAPipeHeldBackAtOnceArriveWholeAndInOrder) {
  Recorder rec;
  qm::WorkerSpawn spec =
      shell(R"(printf '{"first": 1}\n"'; head -c 400000 /dev/zero | tr '\0' 'a'; printf '"\n  \n{"mid": 2}\n"';)"
            R"(head -c 300000 /dev/zero | tr '\0' 'b'; printf '"\n'; sleep 0.3;)"
            R"(printf '"'; head -c 200000 /dev/zero | tr '\0' 'c'; printf '"\n{"last": true}')",
            &rec);
  spec.stdout_pipe_bytes = std::size_t{1} << 20;
  spec.take_line = [](std::string& line) {
    if (line == R"({"first": 1})") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return false;
  };
  qm::WorkerProcess w(std::move(spec));
  ASSERT_EQ(w.wait(), 0);
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.messages.size(), 6u);
  EXPECT_EQ(rec.messages[0], (Json{{"first", 1}}));
  EXPECT_EQ(rec.messages[1], Json(std::string(400000, 'a')));
  EXPECT_EQ(rec.messages[2], (Json{{"mid", 2}}));
  EXPECT_EQ(rec.messages[3], Json(std::string(300000, 'b')));
  EXPECT_EQ(rec.messages[4], Json(std::string(200000, 'c')));
  EXPECT_EQ(rec.messages[5], (Json{{"last", true}}));
}

TEST(WorkerProcess, StderrAndUnhandledTextAreLoggedWithTheTag) {
  testing::internal::CaptureStderr();
  {
    auto spec = shell("echo 'oops' >&2; echo 'plain words'; printf 'tail no newline' >&2");
    spec.log_tag = "SAMPLER";
    qm::WorkerProcess w(std::move(spec));
    EXPECT_EQ(w.wait(), 0);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SAMPLER] oops\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SAMPLER] plain words\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SAMPLER] tail no newline\n"), std::string::npos) << err;
}

TEST(WorkerProcess, StderrHandlerGetsEveryLineInOrder) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto spec = shell(R"(printf 'one\n\n  two  \r\nthree' >&2; echo '{"ok": 1}')");
  spec.on_stderr = [&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  };
  qm::WorkerProcess w(std::move(spec));
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "  two  ", "three"}));
}

TEST(WorkerProcess, StdinRoundTripAndClose) {
  Recorder rec;
  qm::WorkerProcess w(shell(R"(while IFS= read -r l; do printf '%s\n' "$l"; done; echo '{"eof": 1}')", &rec));
  EXPECT_TRUE(w.send_json(Json{{"cmd", "ping"}, {"n", 1.0}}));
  EXPECT_TRUE(w.send_line("{\"cmd\": \"été\"}"));
  ASSERT_TRUE(rec.wait_for_events(2));
  EXPECT_EQ(w.last_send_error(), 0);
  w.close_stdin();
  EXPECT_FALSE(w.send_line("{}"));
  EXPECT_EQ(w.last_send_error(), EBADF);
  EXPECT_EQ(w.wait(), 0);
  ASSERT_EQ(rec.messages.size(), 3u);
  EXPECT_EQ(rec.messages[0], (Json{{"cmd", "ping"}, {"n", 1.0}}));
  EXPECT_TRUE(rec.messages[0]["n"].is_number_float());
  EXPECT_EQ(rec.messages[1]["cmd"], "été");
  EXPECT_EQ(rec.messages[2], (Json{{"eof", 1}}));
}

TEST(WorkerProcess, WritingToAChildThatClosedStdinIsFalseNotSigpipe) {
  Recorder rec;
  qm::WorkerProcess w(shell(R"(exec 0<&-; echo '{"closed": true}'; exec sleep 30)", &rec));
  ASSERT_TRUE(rec.wait_for_events(1));
  std::string big(1 << 16, 'x');
  EXPECT_FALSE(w.send_line(big));
  EXPECT_EQ(w.last_send_error(), EPIPE);
  EXPECT_FALSE(w.send_line("again"));
  EXPECT_EQ(w.last_send_error(), EPIPE);  // the failed write's error stays
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_TRUE(w.running());
  EXPECT_EQ(w.stop(), 128 + SIGTERM);
}

TEST(WorkerProcess, ExitStatusIsCodeOr128PlusSignal) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& [script, status] : cases) {
    Recorder rec;
    qm::WorkerProcess w(shell(script, &rec));
    EXPECT_EQ(w.wait(), status) << script;
    EXPECT_EQ(rec.snapshot().back(), "exit:" + std::to_string(status)) << script;
    if (status > 128) EXPECT_EQ(w.exit_signal(), status - 128) << script;
    else EXPECT_EQ(w.exit_signal(), std::nullopt) << script;
  }
  // A plain exit with a large code is not a signal.
  qm::WorkerProcess w(shell("exit 137"));
  EXPECT_EQ(w.wait(), 137);
  EXPECT_EQ(w.exit_signal(), std::nullopt);
}

TEST(WorkerProcess, StopTerminatesThenKillsAfterGrace) {
  {
    qm::WorkerProcess w(shell("exec sleep 30"));
    EXPECT_EQ(w.wait(50ms), std::nullopt);
    EXPECT_TRUE(w.running());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.stop(), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    Recorder rec;
    qm::WorkerProcess w(shell(R"(trap '' TERM; echo '{"ready": 1}'; while :; do sleep 0.05; done)", &rec));
    ASSERT_TRUE(rec.wait_for_events(1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.stop(300ms), 128 + SIGKILL);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(rec.snapshot().back(), "exit:137");
  }
  EXPECT_FALSE(has_unreaped_children());
}

// Whether the process has a handler of its own for `signal` (its SigCgt mask).
bool catches_signal(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
  return false;
}

// Gone, or a zombie that nobody but the system's init will reap.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char state = '?';
  const int read = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return read == 1 && state == 'Z';
}

TEST(WorkerProcess, StopEndsTheWholeProcessGroup) {
  struct Case {
    std::string script;
    int status;
  };
  // A helper that the child started, first one that goes on SIGTERM, then
  // one that ignores it (and a child that does too) and needs the kill.
  const std::vector<Case> cases = {
      {R"(sleep 30 & echo "$!"; wait)", 128 + SIGTERM},
      {R"(trap '' TERM; sleep 30 & echo "$!"; while :; do sleep 0.05; done)", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::mutex mu;
    std::condition_variable cv;
    pid_t helper = 0;
    qm::WorkerSpawn spec = shell(c.script);
    spec.own_process_group = true;
    spec.parse_json = false;
    spec.on_text = [&](const std::string& t) {
      std::lock_guard lock(mu);
      helper = static_cast<pid_t>(std::stol(t));
      cv.notify_all();
    };
    qm::WorkerProcess w(std::move(spec));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return helper > 0; }));
    }
    EXPECT_EQ(::getpgid(helper), w.pid());
    EXPECT_NE(::getpgid(0), w.pid());
    EXPECT_EQ(w.stop(300ms), c.status);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_ended(helper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_ended(helper)) << "the helper " << helper << " outlived the stop";
  }
  EXPECT_FALSE(has_unreaped_children());
}

TEST(WorkerProcess, BlankLinesCanBeKept) {
  std::mutex mu;
  std::vector<std::string> lines;
  qm::WorkerSpawn spec = shell(R"(printf 'a\n\n  \nb')");
  spec.parse_json = false;
  spec.keep_blank_lines = true;
  spec.on_text = [&](const std::string& t) {
    std::lock_guard lock(mu);
    lines.push_back(t);
  };
  qm::WorkerProcess w(std::move(spec));
  EXPECT_EQ(w.wait(10s), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "  ", "b"}));
}

TEST(WorkerProcess, StopIsNotHeldUpByASenderBlockedOnAFullPipe) {
  qm::WorkerProcess w(shell("exec sleep 30"));
  std::atomic<int> sent{-1};
  std::thread sender([&] { sent = w.send_line(std::string(4 << 20, 'x')) ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), -1);  // still blocked: nobody reads
  EXPECT_EQ(w.stop(), 128 + SIGTERM);
  sender.join();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_FALSE(w.send_line("after"));
  EXPECT_EQ(w.last_send_error(), EPIPE);
}

TEST(WorkerProcess, GrandchildHoldingStdoutDoesNotHoldUpTheExit) {
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  qm::WorkerProcess w(shell(R"(sleep 4 & echo '{"x": 1}'; exit 5)", &rec));
  EXPECT_EQ(w.wait(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"msg:{\"x\": 1}", "exit:5"}));
}

TEST(WorkerProcess, SpawnArgumentsEnvironmentAndFolder) {
  Recorder rec;
  qm::WorkerSpawn s =
      shell(R"(printf '{"foo": "%s", "home": "%s", "arg": "%s", "cwd": "%s"}\n' "$FOO" "$HOME" "$0" "$PWD")", &rec);
  s.argv.push_back("first arg");
  s.env = {{"FOO", "b a r"}};
  s.cwd = "/tmp";
  qm::WorkerProcess w(std::move(s));
  ASSERT_EQ(w.wait(), 0);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0], (Json{{"foo", "b a r"}, {"home", ""}, {"arg", "first arg"}, {"cwd", "/tmp"}}));
}

TEST(WorkerProcess, SpawnFailuresThrow) {
  qm::WorkerSpawn missing;
  missing.argv = {"/nonexistent/quillmere-worker"};
  EXPECT_THROW(qm::WorkerProcess{missing}, qm::FileNotFoundError);
  qm::WorkerSpawn empty;
  EXPECT_THROW(qm::WorkerProcess{empty}, qm::ValueError);
  qm::WorkerSpawn bad_cwd = shell("exit 0");
  bad_cwd.cwd = "/nonexistent-folder";
  EXPECT_THROW(qm::WorkerProcess{bad_cwd}, qm::OSError);
  EXPECT_FALSE(has_unreaped_children());
}

// A child without a death signal is started another way (without copying
// this process): it must start exactly as one with a signal does. Its
// arguments, environment, folder and group; only its three descriptors;
// every signal at its default and none blocked, even one this process
// ignores; and the same errors, the failed child reaped.
TEST(WorkerProcess, AChildStartsAlikeWithOrWithoutADeathSignal) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  const std::string report = R"(n=0; for f in /proc/$$/fd/*; do n=$((n+1)); done
read -r _ _ _ _ pgid _ < /proc/$$/stat
ign=; blk=; while read -r k v; do case $k in SigIgn:) ign=$v;; SigBlk:) blk=$v;; esac; done < /proc/$$/status
printf '{"foo": "%s", "arg": "%s", "cwd": "%s", "fds": %s, "ign": "%s", "blk": "%s", "pgid": %s}\n' \
  "$FOO" "$0" "$PWD" "$n" "$ign" "$blk" "$pgid")";
  for (const int death_signal : {SIGTERM, 0}) {
    SCOPED_TRACE("death signal " + std::to_string(death_signal));
    Recorder rec;
    qm::WorkerSpawn s = shell(report, &rec);
    s.argv.push_back("first arg");
    s.env = {{"FOO", "b a r"}, {"PATH", "/usr/bin:/bin"}};
    s.cwd = "/tmp";
    s.own_process_group = true;
    s.parent_death_signal = death_signal;
    qm::WorkerProcess w(std::move(s));
    ASSERT_EQ(w.wait(10s), 0);
    ASSERT_EQ(rec.messages.size(), 1u);
    const Json& seen = rec.messages[0];
    EXPECT_EQ(seen["foo"], "b a r");
    EXPECT_EQ(seen["arg"], "first arg");
    EXPECT_EQ(seen["cwd"], "/tmp");
    // Its three, and the one the shell reads the folder through.
    EXPECT_EQ(seen["fds"], 4);
    EXPECT_EQ(seen["ign"], "0000000000000000");
    EXPECT_EQ(seen["blk"], "0000000000000000");
    EXPECT_EQ(seen["pgid"], w.pid());

    qm::WorkerSpawn missing;
    missing.argv = {"/nonexistent/quillmere-worker"};
    missing.parent_death_signal = death_signal;
    EXPECT_THROW(qm::WorkerProcess{missing}, qm::FileNotFoundError);
    qm::WorkerSpawn bad_cwd = shell("exit 0");
    bad_cwd.cwd = "/nonexistent-folder";
    bad_cwd.parent_death_signal = death_signal;
    EXPECT_THROW(qm::WorkerProcess{bad_cwd}, qm::OSError);
  }
  ASSERT_EQ(::sigaction(SIGUSR2, &before, nullptr), 0);
  EXPECT_FALSE(has_unreaped_children());
}

// The death signal is tied to the thread that forked: a child started on a
// thread that has ended since must go on.
TEST(WorkerProcess, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<qm::WorkerProcess> w;
  std::thread([&w] { w = std::make_unique<qm::WorkerProcess>(shell("exec sleep 30")); }).join();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->wait(500ms), std::nullopt) << "the child ended with the thread that started it";
  EXPECT_EQ(w->stop(), 128 + SIGTERM);
  w.reset();
  EXPECT_FALSE(has_unreaped_children());
}

constexpr const char* ORPHAN_SCRIPT = "QM_TEST_ORPHAN_SCRIPT";
constexpr const char* ORPHAN_SIGNAL = "QM_TEST_ORPHAN_SIGNAL";
constexpr int ORPHAN_REPORT_FD = 3;

// The parent that is killed while its worker runs: this program started
// again, before any test or thread of its own. A fork of the test could wait
// for ever on an allocator lock another of its threads held. It reports its
// worker's id on descriptor 3.
[[maybe_unused]] const bool g_orphaning_parent = [] {
  const char* script = std::getenv(ORPHAN_SCRIPT);
  const char* signal = std::getenv(ORPHAN_SIGNAL);
  if (script == nullptr || signal == nullptr) return false;
  pid_t child = -1;
  try {
    qm::WorkerSpawn spec = shell(script);
    spec.parent_death_signal = std::atoi(signal);
    // Never destroyed: the parent is killed while the child runs.
    child = (new qm::WorkerProcess(std::move(spec)))->pid();
  } catch (...) {
  }
  (void)!::write(ORPHAN_REPORT_FD, &child, sizeof child);
  for (;;) ::pause();
}();

// A parent killed at once runs none of its clean-up: its child must end of
// itself, with the signal it was given, or go on when given none.
TEST(WorkerProcess, AChildEndsWithAKilledParentByItsDeathSignal) {
  struct Case {
    int death_signal;
    std::string script;
    bool ends;
    // The parent is killed only once the child catches SIGTERM, so that the
    // signal does not end it before its own handling starts.
    bool catches_term = false;
  };
  const std::vector<Case> cases = {
      {SIGTERM, "exec sleep 30", true},
      // One that ignores SIGTERM needs the kill.
      {SIGKILL, "trap '' TERM; while :; do sleep 0.05; done", true},
      {0, "exec sleep 30", false},
      // The tests' stand-in for a hung worker ignores SIGTERM the way a
      // stuck worker would; a test run killed mid-way must not leave it.
      {SIGTERM, "exec '" + std::string(QM_TEST_BUILD_DIR) + "/tests/tools/qm-fake-worker' --hang", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " with signal " + std::to_string(c.death_signal));
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = qm::test::spawn_self(
        {{ORPHAN_SCRIPT, c.script}, {ORPHAN_SIGNAL, std::to_string(c.death_signal)}}, {{report[1], ORPHAN_REPORT_FD}});
    ::close(report[1]);
    pid_t child = -1;
    const bool read = ::read(report[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
    ::close(report[0]);
    if (read && child > 0 && c.catches_term) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!catches_signal(child, SIGTERM) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(read && child > 0) << "the parent could not start its child";
    const auto deadline = std::chrono::steady_clock::now() + (c.ends ? 5s : 500ms);
    while (!process_ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process_ended(child), c.ends) << "child " << child;
    // Ours to end either way: a child that outlived its parent is not left.
    if (!process_ended(child)) ::kill(child, SIGKILL);
  }
  EXPECT_FALSE(has_unreaped_children());
}

TEST(WorkerProcess, CallbacksMayStopTheWorkerAndMayThrow) {
  std::unique_ptr<qm::WorkerProcess> w;
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> stop_status{-1};
  qm::WorkerSpawn s = shell(R"(echo '{"n": 1}'; echo '{"n": 2}'; echo '{"n": 3}'; exec sleep 30)");
  std::promise<void> created;
  auto ready = created.get_future().share();
  s.on_message = [&, ready](const Json& j) {
    ready.wait();
    int n = j["n"].get<int>();
    {
      std::lock_guard lock(mu);
      seen.push_back(n);
    }
    if (n == 1) throw std::runtime_error("handler bug");
    if (n == 3) stop_status = w->stop();
  };
  testing::internal::CaptureStderr();
  w = std::make_unique<qm::WorkerProcess>(std::move(s));
  created.set_value();
  EXPECT_EQ(w->wait(), 128 + SIGTERM);
  w.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(stop_status.load(), 128 + SIGTERM);
  EXPECT_NE(err.find("[TESTWORKER] message handler failed: handler bug"), std::string::npos) << err;
}

TEST(WorkerProcess, NoDescriptorLeaksNoZombiesNoInheritedPipes) {
  const std::string count_fds = R"(n=0; for f in /proc/$$/fd/*; do n=$((n+1)); done; echo "{\"fds\": $n}")";
  auto fds_seen_by_child = [&] {
    Recorder rec;
    qm::WorkerProcess w(shell(count_fds, &rec));
    EXPECT_EQ(w.wait(), 0);
    return rec.messages.at(0)["fds"].get<int>();
  };
  const int baseline = open_fd_count();
  const int alone = fds_seen_by_child();
  {
    std::vector<std::unique_ptr<qm::WorkerProcess>> many;
    for (int i = 0; i < 50; ++i)
      many.push_back(
          std::make_unique<qm::WorkerProcess>(shell(i % 2 == 0 ? "exec sleep 30" : "echo '{\"i\": 1}'; exit 0")));
    // With 50 siblings alive, a new child still sees only its own three.
    EXPECT_EQ(fds_seen_by_child(), alone);
    EXPECT_GT(open_fd_count(), baseline);
  }
  EXPECT_EQ(open_fd_count(), baseline);
  EXPECT_FALSE(has_unreaped_children());
}

TEST(JsonLinesWriter, ConcurrentWritersProduceWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8, kEach = 100;
  {
    qm::JsonLinesWriter writer(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        // Longer than PIPE_BUF, so the kernel alone would not keep lines whole.
        std::string payload(10000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(writer.write(Json{{"t", t}, {"i", i}, {"p", payload}}));
      });
    for (auto& th : writers) th.join();
    EXPECT_TRUE(writer.write_raw_line("{\"done\": true}"));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0, lines = 0;
  while (pos < received.size()) {
    std::size_t nl = received.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated record";
    auto j = qm::try_parse_json(std::string_view(received).substr(pos, nl - pos));
    ASSERT_TRUE(j.has_value()) << "torn line at byte " << pos;
    pos = nl + 1;
    ++lines;
    if (j->contains("done")) continue;
    int t = (*j)["t"].get<int>();
    EXPECT_EQ((*j)["i"].get<int>(), next[t]++);
    EXPECT_EQ((*j)["p"].get<std::string>().size(), static_cast<std::size_t>(10000 + t));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach + 1));
}

// All a non-blocking pipe carries until its writer closes it, read by a
// slow reader that waits a millisecond whenever the pipe is empty: the
// writer meets a full pipe time and again.
std::string read_slowly(int fd) {
  std::string received;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return received;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(JsonLinesWriter, NonBlockingDescriptorStillGetsWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] { received = read_slowly(fds[0]); });
  {
    qm::JsonLinesWriter writer(fds[1]);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(writer.write(Json{{"i", i}, {"p", std::string(50000, 'z')}}));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), 20 * (std::string(R"({"i": 0, "p": ""})").size() + 50000 + 1) + 10);
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 20);
}

// A full pipe takes a line in pieces, its end too: the pieces must join
// into exactly the lines written, whether a write stops inside a text, at
// its last byte before the newline, or after it, and whether the line was
// given whole or as a head and the rest.
TEST(JsonLinesWriter, LinesCutByAFullPipeArriveByteForByte) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&] { received = read_slowly(fds[0]); });
  std::string expected;
  {
    qm::JsonLinesWriter writer(fds[1]);
    // Sizes on, just below and just above the pipe's page and capacity.
    std::size_t i = 0;
    for (std::size_t size : {65536u, 65535u, 4096u, 4095u, 1u, 0u, 131072u, 65537u, 12289u}) {
      std::string line;
      for (std::size_t k = 0; k < size; ++k) line.push_back(static_cast<char>('a' + (k * 7 + i) % 26));
      ++i;
      const std::size_t head = i % 2 == 0 ? size / 3 : size;
      EXPECT_TRUE(i % 3 == 0 ? writer.write_raw_line(line)
                             : writer.write_raw_line(std::string_view(line).substr(0, head),
                                                     std::string_view(line).substr(head)));
      expected += line + "\n";
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// What a forked child left on its standard output and error.
struct ChildOutput {
  std::string out, err;
  int status = -1;
};

constexpr const char* PROTOCOL_TALKER = "QM_TEST_PROTOCOL_TALKER";

// A worker that prints beside its protocol lines: this program started
// again, before any test or thread of its own (a fork of the test could wait
// for ever on an allocator lock another of its threads held).
[[maybe_unused]] const bool g_protocol_talker = [] {
  if (std::getenv(PROTOCOL_TALKER) == nullptr) return false;
  std::printf("before the guard\n");
  qm::JsonLinesWriter& protocol = qm::protocol_stdout();
  std::printf("a library talks\n");
  std::fflush(stdout);
  (void)::write(1, "raw write\n", 10);
  (void)protocol.write(Json{{"type", "ready"}});
  if (&qm::protocol_stdout() != &protocol) ::_exit(3);  // one guard per process
  std::puts("more talk");
  (void)protocol.write(Json{{"type", "closed"}});
  std::fflush(nullptr);
  ::_exit(0);
}();

// What the program started again with `role` set left on its outputs.
ChildOutput run_again_as(const char* role) {
  int o[2], e[2];
  EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
  const pid_t pid = qm::test::spawn_self({{role, "1"}}, {{o[1], 1}, {e[1], 2}});
  ::close(o[1]);
  ::close(e[1]);
  ChildOutput r;
  auto drain = [](int fd) {
    std::string t;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) t.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return t;
  };
  r.out = drain(o[0]);
  r.err = drain(e[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ProtocolStdout, WhateverElseIsPrintedGoesToStandardError) {
  const ChildOutput r = run_again_as(PROTOCOL_TALKER);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "before the guard\n{\"type\": \"ready\"}\n{\"type\": \"closed\"}\n");
  EXPECT_EQ(r.err, "a library talks\nraw write\nmore talk\n");
}

TEST(JsonLinesWriter, GonePeerIsFalseAndDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  qm::JsonLinesWriter writer(fds[1]);
  EXPECT_FALSE(writer.write(Json{{"event", "done"}}));
  EXPECT_FALSE(writer.write_raw_line("x"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::close(fds[1]);
}

namespace {

// Reads the number a child left in `file`, waiting for it to appear.
pid_t pid_left_in(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      long pid = 0;
      const int read = std::fscanf(f, "%ld", &pid);
      std::fclose(f);
      if (read == 1 && pid > 0) return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

TEST(RunWithoutPipes, WaitsForTheChildAloneAndKillsItsGroupWhenItOverruns) {
  qm::test::TempDir dir("qm-plain-run");
  const std::string helper_file = (dir.path() / "helper").string();
  const auto run = [&](const std::string& script, std::chrono::milliseconds timeout) {
    qm::PlainRunSpec spec;
    spec.argv = {"/bin/sh", "-c", script, "sh", helper_file};
    spec.env = qm::environment_map();
    spec.timeout = timeout;
    return qm::run_without_pipes(spec);
  };
  // Standard input reads empty, and the exit code comes back.
  qm::PlainRunResult r = run("read line; exit $((40 + $?))", 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 41);
  // A helper left running in the background, as a file manager is, does
  // not hold the wait up, and is not signalled when the child ends in time.
  const auto started = std::chrono::steady_clock::now();
  r = run(R"(sleep 30 & echo "$!" > "$1"; exit 0)", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(r.exit_status, 0);
  pid_t helper = pid_left_in(helper_file);
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(process_ended(helper));
  EXPECT_NE(::getpgid(helper), ::getpgid(0));
  ::kill(helper, SIGKILL);
  std::filesystem::remove(helper_file);
  // An overrun ends the child and its helpers together (the limit leaves a
  // loaded machine time to start both).
  r = run(R"(sleep 30 & echo "$!" > "$1"; wait)", 3s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  helper = pid_left_in(helper_file);
  ASSERT_GT(helper, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_ended(helper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(helper)) << "the helper " << helper << " outlived the overrun";
  EXPECT_FALSE(has_unreaped_children());
}

TEST(RunWithoutPipes, AProgramThatIsMissingThrowsItsErrno) {
  qm::PlainRunSpec spec;
  spec.argv = {"quillmere-no-such-program"};
  spec.env = qm::environment_map();
  try {
    qm::run_without_pipes(spec);
    ADD_FAILURE() << "no throw";
  } catch (const qm::OSError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_THROW(qm::run_without_pipes(qm::PlainRunSpec{}), qm::ValueError);
  EXPECT_FALSE(has_unreaped_children());
}

TEST(ProcessEnvironment, MapAndExecutable) {
  ASSERT_EQ(::setenv("QM_SYS_TEST_VAR", "a=b c", 1), 0);
  auto env = qm::environment_map();
  EXPECT_EQ(env.at("QM_SYS_TEST_VAR"), "a=b c");
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(env.at("PATH"), path);
  }
  ::unsetenv("QM_SYS_TEST_VAR");
  EXPECT_EQ(qm::environment_map().count("QM_SYS_TEST_VAR"), 0u);

  auto exe = qm::current_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), std::filesystem::path(program_invocation_name).filename());
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
}

// A stamp names one process: the running one, not one that reuses its id,
// not a zombie, not one that is gone.
TEST(ProcessStamp, TellsTheOwnerFromAReusedIdAndTheDead) {
  const qm::ProcessStamp me = qm::current_process_stamp();
  EXPECT_EQ(me.pid, ::getpid());
  EXPECT_NE(me.start_ticks, 0u);
  EXPECT_TRUE(qm::process_stamp_alive(me));
  EXPECT_TRUE(qm::process_stamp_alive({me.pid, 0})) << "no start time: any process of that id";
  EXPECT_FALSE(qm::process_stamp_alive({me.pid, me.start_ticks + 1}));
  EXPECT_FALSE(qm::process_stamp_alive({0, 0}));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Exited, not yet reaped: a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(qm::process_stamp_alive({child, 0}));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(qm::process_stamp_alive({child, 0}));
}

TEST(ProcessStamp, TagsReadBackAndNothingElseReads) {
  const qm::ProcessStamp me = qm::current_process_stamp();
  const auto back = qm::parse_process_stamp_tag(qm::process_stamp_tag(me), false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, me.pid);
  EXPECT_EQ(back->start_ticks, me.start_ticks);

  struct Case {
    std::string tag;
    bool bare_allowed;
    std::optional<std::pair<pid_t, std::uint64_t>> stamp;
  };
  const std::vector<Case> cases = {
      {"12-345", false, std::pair<pid_t, std::uint64_t>{12, 345}},
      {"12", true, std::pair<pid_t, std::uint64_t>{12, 0}},
      {"12", false, std::nullopt},
      {"0-5", false, std::nullopt},
      {"-5", false, std::nullopt},
      {"12-", false, std::nullopt},
      {"12-3-4", false, std::nullopt},
      {"1a-3", false, std::nullopt},
      {"+12-3", false, std::nullopt},
      {"", true, std::nullopt},
      {"2147483648-1", false, std::nullopt},
      {"12-99999999999999999999", false, std::nullopt},
      {"2147483647-18446744073709551", false, std::pair<pid_t, std::uint64_t>{2147483647, 18446744073709551ull}},
  };
  for (const Case& c : cases) {
    const auto got = qm::parse_process_stamp_tag(c.tag, c.bare_allowed);
    ASSERT_EQ(got.has_value(), c.stamp.has_value()) << c.tag;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.stamp->first) << c.tag;
    EXPECT_EQ(got->start_ticks, c.stamp->second) << c.tag;
  }
}
