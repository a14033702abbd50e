#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ordered_parallel.hpp"
#include "common/process.hpp"

namespace {

// Every item is made once and consumed in order, whatever the split into
// tasks: counts around a task's size, on one thread and on several.
TEST(OrderedParallelChunked, ConsumesEveryItemOnceInOrder) {
  for (const std::size_t count : {0u, 1u, 6u, 7u, 8u, 50u}) {
    for (const unsigned threads : {1u, 4u}) {
      std::vector<std::atomic<int>> made(count);
      std::vector<std::size_t> seen;
      qm::ordered_parallel_chunked(
          count, 7, threads,
          [&](std::size_t i) {
            ++made[i];
            return i * 3;
          },
          [&](std::size_t i, std::size_t value) {
            EXPECT_EQ(value, i * 3);
            seen.push_back(i);
          });
      ASSERT_EQ(seen.size(), count) << count << " items on " << threads;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i], i);
        EXPECT_EQ(made[i].load(), 1) << "item " << i;
      }
    }
  }
}

// A failing item behaves as in a plain loop: the items before it, its own
// task's included, are consumed, and its error is the one thrown.
TEST(OrderedParallelChunked, ThrowsAfterTheItemsBeforeTheFailure) {
  for (const unsigned threads : {1u, 4u}) {
    std::vector<std::size_t> seen;
    EXPECT_THROW(qm::ordered_parallel_chunked(
                     40, 8, threads,
                     [](std::size_t i) {
                       if (i == 19) throw std::runtime_error("item 19");
                       return i;
                     },
                     [&](std::size_t i, std::size_t) { seen.push_back(i); }),
                 std::runtime_error);
    ASSERT_EQ(seen.size(), 19u) << threads << " threads";
    EXPECT_EQ(seen.back(), 18u);
  }
}

// Results in order, each item made once, never more than `threads` items
// made at once and never further ahead of the consumer than `ahead` allows.
TEST(OrderedParallel, OrderConcurrencyAndLookAhead) {
  struct Case {
    std::size_t count;
    unsigned threads;
    std::size_t ahead;
  };
  for (const Case c : {Case{0, 4, 4}, Case{1, 4, 4}, Case{3, 8, 8}, Case{200, 4, 4}, Case{200, 3, 1}, Case{200, 8, 16},
                       Case{57, 2, 100}}) {
    std::vector<std::atomic<int>> made(c.count);
    std::atomic<unsigned> making{0}, most{0};
    std::atomic<std::size_t> consumed{0};
    std::atomic<bool> too_far{false};
    std::vector<std::size_t> seen;
    const std::size_t window = std::max<std::size_t>(c.ahead, c.threads);
    qm::ordered_parallel(
        c.count, c.threads, c.ahead,
        [&](std::size_t i) {
          const unsigned now = ++making;
          unsigned prev = most.load();
          while (now > prev && !most.compare_exchange_weak(prev, now)) {
          }
          // The consumer takes item k before it consumes it, so k + 1
          // consumed-or-taken items bound the claims.
          if (i >= consumed.load() + 1 + window) too_far = true;
          ++made[i];
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          --making;
          return std::to_string(i);
        },
        [&](std::size_t i, std::string value) {
          ++consumed;
          EXPECT_EQ(value, std::to_string(i));
          seen.push_back(i);
        });
    const std::string label = std::to_string(c.count) + " items, " + std::to_string(c.threads) + " threads, ahead " +
                              std::to_string(c.ahead);
    ASSERT_EQ(seen.size(), c.count) << label;
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(seen[i], i) << label;
      EXPECT_EQ(made[i].load(), 1) << label << ", item " << i;
    }
    EXPECT_LE(most.load(), std::max(1u, c.threads)) << label;
    EXPECT_FALSE(too_far.load()) << label;
  }
}

// The items really are made side by side: item 0 finishes only once item 1
// has started, which one thread alone could never do.
TEST(OrderedParallel, HelpersWorkBesideTheCallingThread) {
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false;
  std::vector<int> seen;
  qm::ordered_parallel(
      2, 2, 2,
      [&](std::size_t i) {
        std::unique_lock lock(m);
        if (i == 1) {
          second_started = true;
          cv.notify_all();
          return 1;
        }
        const bool started = cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_started; });
        return started ? 0 : -1;
      },
      [&](std::size_t, int value) { seen.push_back(value); });
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

// An error from an item is thrown at its turn, after the items before it;
// one from the consumer stops the call. Either way no item is still being
// made once the call has thrown: what make() uses may go away then.
TEST(OrderedParallel, ErrorsStopTheCallWithNothingLeftRunning) {
  for (const bool from_consume : {false, true}) {
    auto making = std::make_shared<std::atomic<int>>(0);
    std::vector<std::size_t> seen;
    try {
      qm::ordered_parallel(
          500, 6, 12,
          [&, making](std::size_t i) {
            ++*making;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            --*making;
            if (!from_consume && i == 40) throw std::invalid_argument("item 40");
            return i;
          },
          [&](std::size_t i, std::size_t) {
            if (from_consume && i == 40) throw std::invalid_argument("consumer at 40");
            seen.push_back(i);
          });
      ADD_FAILURE() << "no error thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), from_consume ? "consumer at 40" : "item 40");
    }
    EXPECT_EQ(making->load(), 0) << (from_consume ? "consumer" : "item") << " error";
    ASSERT_EQ(seen.size(), 40u);
    EXPECT_EQ(seen.back(), 39u);
  }
}

// Calls inside calls, three deep and far wider than the helper threads: each
// level gets its answer even when every helper is inside a level above.
std::size_t nested_sum(unsigned depth, std::size_t width) {
  std::size_t sum = 0;
  qm::ordered_parallel(
      width, 16, 16,
      [&](std::size_t i) {
        if (depth == 0) return i;
        return nested_sum(depth - 1, width) + i;
      },
      [&](std::size_t, std::size_t value) { sum += value; });
  return sum;
}

TEST(OrderedParallel, NestedCallsFinishWithEveryHelperBusy) {
  // One level of width w sums 0..w-1; each level above adds w times the one
  // below to its own 0..w-1.
  const std::size_t width = 40;
  const std::size_t level0 = width * (width - 1) / 2;
  const std::size_t level1 = width * level0 + level0;
  const std::size_t level2 = width * level1 + level0;
  EXPECT_EQ(nested_sum(2, width), level2);
}

// Many callers at once, some of them nesting, share the helpers: every call
// sees its own items in its own order.
TEST(OrderedParallel, ConcurrentCallersKeepTheirOwnResults) {
  constexpr int CALLERS = 24;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([c, &wrong] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t count = 50 + static_cast<std::size_t>(c);
        std::size_t expected = 0;
        qm::ordered_parallel(
            count, 1 + c % 8, 4,
            [&](std::size_t i) {
              if (c % 3 == 0 && i % 10 == 0 && nested_sum(0, 8) != 28) ++wrong;
              return i * 1000 + static_cast<std::size_t>(c);
            },
            [&](std::size_t i, std::size_t value) {
              if (i != expected++ || value != i * 1000 + static_cast<std::size_t>(c)) ++wrong;
            });
        if (expected != count) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// This test program run again on one test, with `marker` set in its
// environment to make that test play the child's part.
qm::OneShotResult run_child(const std::string& test, const std::string& marker) {
  qm::OneShotSpec spec;
  spec.argv = {qm::current_executable().string(), "--gtest_filter=" + test};
  spec.env = qm::environment_map();
  spec.env[marker] = "1";
  spec.timeout = std::chrono::seconds(60);
  return qm::run_one_shot(spec);
}

// A process whose helpers are alive and idle ends cleanly: the helpers are
// stopped and joined at exit, so the leak checks of the sanitizer build see
// nothing and the exit does not hang.
TEST(OrderedParallel, ProcessWithLiveHelpersExitsCleanly) {
  if (std::getenv("QM_ORDERED_PARALLEL_EXIT_CHILD") != nullptr) {
    EXPECT_GT(nested_sum(1, 20), 0u);
    std::thread caller([] { (void)nested_sum(1, 12); });
    caller.join();
    return;  // the process now exits with its helpers waiting for work
  }
  const auto result = run_child("OrderedParallel.ProcessWithLiveHelpersExitsCleanly", "QM_ORDERED_PARALLEL_EXIT_CHILD");
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

// A process that ends while another thread is still inside calls whose
// items the helpers make ends cleanly too: the pool outlives the exit, so the
// call withdraws from a live pool, and calls begun after the helpers were
// stopped make their items alone.
TEST(OrderedParallel, ProcessEndingDuringACallExitsCleanly) {
  if (std::getenv("QM_ORDERED_PARALLEL_BUSY_EXIT_CHILD") != nullptr) {
    static std::atomic<bool> helped{false};
    std::thread([] {
      for (;;) {
        std::size_t sum = 0;
        qm::ordered_parallel(
            64, 4, 8,
            [](std::size_t i) {
              if (qm::on_helper_thread()) helped = true;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              return i;
            },
            [&](std::size_t, std::size_t v) { sum += v; });
        if (sum != 64 * 63 / 2) std::abort();
      }
    }).detach();
    while (!helped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;  // exits with the calls still going on the detached thread
  }
  for (int round = 0; round < 5; ++round) {
    const auto result =
        run_child("OrderedParallel.ProcessEndingDuringACallExitsCleanly", "QM_ORDERED_PARALLEL_BUSY_EXIT_CHILD");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  }
}

// A thread of the pool says so; the calling thread does not, even while it
// makes items of its own call.
TEST(OrderedParallel, HelperThreadsAreTold) {
  std::atomic<int> on_caller_said_helper{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<int> helper_said_not{0};
  qm::ordered_parallel(
      64, 4, 8,
      [&](std::size_t i) {
        const bool helper = qm::on_helper_thread();
        if (std::this_thread::get_id() == caller ? helper : !helper) {
          if (std::this_thread::get_id() == caller) ++on_caller_said_helper;
          else ++helper_said_not;
        }
        return i;
      },
      [](std::size_t, std::size_t) {});
  EXPECT_EQ(on_caller_said_helper.load(), 0);
  EXPECT_EQ(helper_said_not.load(), 0);
  EXPECT_FALSE(qm::on_helper_thread());
}

// Work beside the calling thread starts on a helper while the caller goes
// on, and waits for the caller, which one thread alone could never do.
TEST(Beside, RunsBesideTheCallerAndHandsBackItsAnswer) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool caller_went_on = false;
  qm::Beside<std::string> work([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    const bool seen = cv.wait_for(lock, std::chrono::seconds(60), [&] { return caller_went_on; });
    return std::string(!seen ? "waited alone" : qm::on_helper_thread() ? "beside" : "on the caller");
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; })) << "no helper started it";
    caller_went_on = true;
  }
  cv.notify_all();
  EXPECT_EQ(work.take(), "beside");
}

// An error of the work is thrown by take(); work that no helper has started
// is made by take() itself, so that a helper that waits for its own work
// beside it never waits for another helper.
TEST(Beside, ErrorsAndNestedUseWithEveryHelperBusy) {
  qm::Beside<int> failing([]() -> int { throw std::out_of_range("beside"); });
  EXPECT_THROW(failing.take(), std::out_of_range);

  std::atomic<int> wrong{0};
  qm::ordered_parallel(
      300, 200, 200,
      [&](std::size_t i) {
        qm::Beside<std::size_t> inner([i] { return i * 2; });
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (inner.take() != i * 2) ++wrong;
        return i;
      },
      [](std::size_t, std::size_t) {});
  EXPECT_EQ(wrong.load(), 0);
}

// Dropped without take(), the work either never runs or has ended by the
// time the drop returns: nothing of it runs afterwards.
TEST(Beside, DroppedWorkNeverRunsAfterTheDrop) {
  for (int round = 0; round < 50; ++round) {
    auto state = std::make_shared<std::atomic<int>>(0);  // 1 while running, 2 when done
    {
      qm::Beside<bool> work([state] {
        *state = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        *state = 2;
        return true;
      });
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int after = state->load();
    EXPECT_NE(after, 1) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    EXPECT_EQ(state->load(), after) << "round " << round;
  }
}

// Work shared out from a common counter by the caller and its helpers: every
// item is done exactly once whether or not helpers are free, and a copy's
// error comes back to the caller once all copies are done.
TEST(RunWithHelpers, EveryItemOnceAndErrorsComeBack) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::atomic<int>> done(5000);
    std::atomic<std::size_t> next{0};
    qm::run_with_helpers(extra, [&] {
      for (std::size_t i = next++; i < done.size(); i = next++) ++done[i];
    });
    EXPECT_TRUE(std::all_of(done.begin(), done.end(), [](const std::atomic<int>& d) { return d == 1; }))
        << extra << " helpers";
  }
  std::atomic<int> copies{0};
  qm::BesideCopies failing(4, [&] {
    ++copies;
    throw std::out_of_range("copy");
  });
  EXPECT_THROW(failing.wait(), std::out_of_range);
  EXPECT_GE(copies.load(), 1);
}

}  // namespace
