// The plug-in thread's hand-over: whatever way work reaches the thread (the
// waiting caller's mailbox, the queue of callers with a time-out, or the
// queue a second caller falls back to while the mailbox is taken), it runs
// on that one thread, one piece at a time, and its result or failure comes
// back to its own caller, whether the caller or the thread slept meanwhile.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/fx_rack/plugin_thread.hpp"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;

TEST(PluginThread, WorkRunsOnTheThreadAndAnswersItsCaller) {
  PluginThread thread;
  const std::thread::id own = thread.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(own, std::this_thread::get_id());
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds before;  // the thread idles this long first (it sleeps past its spin)
    std::chrono::milliseconds work;    // the caller waits past its own spin
  } cases[] = {
      {"waiting, at once", std::nullopt, 0ms, 0ms},        {"waiting, thread asleep", std::nullopt, 30ms, 0ms},
      {"waiting, caller asleep", std::nullopt, 0ms, 20ms}, {"time-out, at once", 5000ms, 0ms, 0ms},
      {"time-out, both asleep", 5000ms, 30ms, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::this_thread::sleep_for(c.before);
    const std::string got = thread.run(
        [&] {
          std::this_thread::sleep_for(c.work);
          EXPECT_EQ(std::this_thread::get_id(), own);
          return std::string(c.what);
        },
        c.timeout);
    EXPECT_EQ(got, c.what);
    bool ran = false;
    thread.run([&] { ran = std::this_thread::get_id() == own; }, c.timeout);
    EXPECT_TRUE(ran);
    EXPECT_THROW(thread.run([]() -> int { throw std::invalid_argument("refused"); }, c.timeout), std::invalid_argument);
  }
  EXPECT_FALSE(thread.given_up());
}

// Callers at once take turns on the mailbox and the queue: every call
// answers its own value, on the thread, and no two run together.
TEST(PluginThread, CallersAtOnceEachGetTheirOwnAnswer) {
  PluginThread thread;
  const std::thread::id own = thread.run([] { return std::this_thread::get_id(); });
  std::atomic<int> inside{0}, overlaps{0}, wrong{0}, elsewhere{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const int want = t * 100000 + i;
        const int got = thread.run([&] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          if (std::this_thread::get_id() != own) elsewhere.fetch_add(1);
          if (i % 500 == 0) std::this_thread::sleep_for(1ms);
          inside.fetch_sub(1);
          return want;
        });
        if (got != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
}

// The CPU time a thread has used so far.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec t{};
  EXPECT_EQ(clock_gettime(clock, &t), 0);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The thread and its callers wait for each other only briefly before they
// sleep: a thread left idle after blocks in quick succession, and a caller
// waiting on long work, each use next to no CPU time over 200 ms (a wait
// that spun on would use all of it).
TEST(PluginThread, NeitherAnIdleThreadNorAWaitingCallerKeepsItsCoreBusy) {
  PluginThread thread;
  const clockid_t own = thread.run([] {
    clockid_t clock{};
    EXPECT_EQ(pthread_getcpuclockid(pthread_self(), &clock), 0);
    return clock;
  });
  constexpr auto IDLE = 200ms;
  constexpr auto MOST = 20ms;
  for (int i = 0; i < 20000; ++i) thread.run([] {});  // blocks back to back: both sides spin
  const auto before = cpu_time(own);
  std::this_thread::sleep_for(IDLE);
  EXPECT_LT(cpu_time(own) - before, MOST) << "the idle plug-in thread";

  const auto waited_from = cpu_time(CLOCK_THREAD_CPUTIME_ID);
  thread.run([&] { std::this_thread::sleep_for(IDLE); });
  EXPECT_LT(cpu_time(CLOCK_THREAD_CPUTIME_ID) - waited_from, MOST) << "the caller waiting on long work";
}

// A call from the thread itself runs at once, inside the running work.
TEST(PluginThread, ACallFromTheThreadRunsInPlace) {
  PluginThread thread;
  const int got = thread.run([&] { return thread.run([] { return 7; }) + 1; });
  EXPECT_EQ(got, 8);
}

}  // namespace
}  // namespace qm::plugins
