// The parent-process watch, with real processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime/parent_watch.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

using qm::test::run_in_child;

TEST(ConfigParentWatch, LiveUnchangedParentIsNotGone) { EXPECT_FALSE(parent_is_gone(::getppid())); }

TEST(ConfigParentWatch, ChangedOrInitParentIsGone) {
  EXPECT_TRUE(parent_is_gone(::getppid() + 1));  // another id than ours: gone, even if alive
  EXPECT_TRUE(parent_is_gone(::getpid()));       // a live process that is not our parent
  EXPECT_TRUE(parent_is_gone(1));                // recorded as init already
}

TEST(ConfigParentWatch, WorkerNoticesItsParentExiting) {
  // This test process -> middle (the "backend") -> worker. The middle process
  // lives until told to exit; the worker, then handed to another parent, must
  // see its parent gone.
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    pid_t worker = ::fork();
    if (worker == 0) {
      ::close(hold[0]);
      pid_t initial = ::getppid();
      char before = parent_is_gone(initial) ? 'T' : 'F';
      (void)!::write(report[1], &before, 1);
      char after = 'F';
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        if (parent_is_gone(initial)) {
          after = 'T';
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      (void)!::write(report[1], &after, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    char byte = 0;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  char before = 0;
  ASSERT_EQ(::read(report[0], &before, 1), 1);
  EXPECT_EQ(before, 'F') << "the parent is alive while the worker starts";
  ::close(hold[1]);  // the middle process exits now
  int status = 0;
  ::waitpid(middle, &status, 0);
  char after = 0;
  ASSERT_EQ(::read(report[0], &after, 1), 1);
  EXPECT_EQ(after, 'T');
  ::close(report[0]);
}

TEST(ConfigParentWatch, ProbeAnswers) {
  EXPECT_FALSE(process_is_gone(::getpid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(process_is_gone(child)) << "a reaped child no longer exists";
}

TEST(ConfigParentWatch, ParentThatMayNotBeSignalledCountsAsAlive) {
  // Process 1 belongs to root; an unprivileged process is refused the probe.
  int status = run_in_child([] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 20;
    return process_is_gone(1) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qm::runtime
