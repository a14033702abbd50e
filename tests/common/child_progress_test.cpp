// The wait every start-up and exit wait of the tests is built on: it goes
// on while the child works, gives up after the quiet limit when the child
// does nothing (a hung start-up fails as it did on a quiet machine), and
// sees the work of the processes the child started.
#include "tests/common/child_progress.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// /bin/sh running `script`, stopped and reaped however the test ends.
class Shell {
 public:
  explicit Shell(const std::string& script) {
    std::string sh = "/bin/sh", c = "-c", body = script;
    char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
    // A group of its own, so that the processes it started go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    group_ = pid_;
  }
  ~Shell() {
    if (group_ > 0) ::kill(-group_, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool reaped() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

TEST(ChildProgress, AWorkingChildIsWaitedOnPastTheQuietLimitAnIdleOneIsNot) {
  struct Case {
    const char* what;
    const char* script;
    bool waited_past_quiet;
  };
  const Case cases[] = {
      {"spins itself", "while :; do :; done", true},
      // The shell sleeps; its child does the work.
      {"a child of it spins", "sh -c 'while :; do :; done' & wait", true},
      {"sleeps", "exec sleep 60", false},
      {"waits on a sleeping child", "sleep 60 & wait", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell child(c.script);
    ASSERT_GT(child.pid(), 0);
    // How the wait ended, not how long it took (a loaded machine stretches
    // that): a working child keeps it going to the cap, an idle one ends it
    // by the quiet limit long before.
    const auto cap = c.waited_past_quiet ? 3s : 60s;
    qm::testtools::ChildProgress progress(child.pid(), 600ms, cap);
    while (progress.worth_waiting()) std::this_thread::sleep_for(20ms);
    if (c.waited_past_quiet) {
      EXPECT_GE(progress.waited(), cap) << "a working child was given up on";
    } else {
      EXPECT_LT(progress.waited(), cap) << "an idle child was waited on as if it worked";
    }
  }
}

TEST(ChildProgress, AChildThatEndedEndsTheWaitAtOnce) {
  Shell child("exit 3");
  ASSERT_GT(child.pid(), 0);
  const auto t0 = Clock::now();
  const bool done = qm::testtools::wait_on_child(
      child.pid(), 60s, [] { return false; }, [&] { return child.reaped(); }, 20ms);
  EXPECT_FALSE(done);
  EXPECT_LT(Clock::now() - t0, 30s);
}

TEST(ChildProgress, DoneIsSeenWhileTheChildWorks) {
  Shell child("while :; do :; done");
  ASSERT_GT(child.pid(), 0);
  int asked = 0;
  EXPECT_TRUE(qm::testtools::wait_on_child(
      child.pid(), 60s, [&] { return ++asked == 5; }, [] { return false; }, 10ms));
}

}  // namespace
