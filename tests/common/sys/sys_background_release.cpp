// Objects handed to the background releaser: destroyed off the caller's
// thread, all of them by the time the caller waits, and destroyed by the
// caller itself once a few already wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/background_release.hpp"

using namespace std::chrono_literals;

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

// Notes the thread it dies on; when given a gate, holds the releaser there
// until the test opens it.
struct Tracked {
  std::thread::id* died_on = nullptr;
  Gate* gate = nullptr;
  Tracked(std::thread::id* where, Gate* g = nullptr) : died_on(where), gate(g) {}
  Tracked(Tracked&& other) noexcept : died_on(other.died_on), gate(other.gate) {
    other.died_on = nullptr;
    other.gate = nullptr;
  }
  ~Tracked() {
    if (died_on == nullptr) return;
    if (gate != nullptr) {
      std::unique_lock lock(gate->mutex);
      gate->entered = true;
      gate->cv.notify_all();
      // Generous: only a broken releaser leaves the gate shut this long.
      gate->cv.wait_for(lock, 60s, [this] { return gate->open; });
    }
    *died_on = std::this_thread::get_id();
  }
};

}  // namespace

TEST(BackgroundRelease, DestroysOffTheCallersThreadAndWaitsForAll) {
  std::vector<std::thread::id> died(3);
  for (auto& where : died) qm::release_in_background(Tracked(&where));
  qm::wait_for_background_releases();
  for (const auto& where : died) {
    EXPECT_NE(where, std::thread::id());
    EXPECT_NE(where, std::this_thread::get_id());
  }
  std::vector<int> big(1 << 20, 7);
  qm::release_in_background(std::move(big));
  qm::wait_for_background_releases();  // nothing waits now; the leak check at exit agrees
}

TEST(BackgroundRelease, TheCallerFreesItsOwnOnceAFewWait) {
  Gate gate;
  std::thread::id held_on;
  qm::release_in_background(Tracked(&held_on, &gate));
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.cv.wait_for(lock, 60s, [&] { return gate.entered; }));
  }
  // The releaser is busy: the next ones wait, up to the bound, and past it
  // the caller destroys its object before the call returns.
  std::vector<std::thread::id> died(8);
  for (auto& where : died) qm::release_in_background(Tracked(&where));
  std::size_t inline_frees = 0;
  for (const auto& where : died) inline_frees += where == std::this_thread::get_id() ? 1 : 0;
  EXPECT_EQ(inline_frees, 4u);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.cv.notify_all();
  qm::wait_for_background_releases();
  EXPECT_NE(held_on, std::this_thread::get_id());
  for (const auto& where : died) EXPECT_NE(where, std::thread::id());
}

// Records let go off the thread that takes them: each batch is gone, off
// that thread, once its last record is taken; the rest when asked, and at
// the end.
TEST(BackgroundRelease, RecordsLetGoOffThreadGoInBatchesAndAtTheEnd) {
  std::vector<std::thread::id> died(8);
  {
    qm::LetGoOffThread<Tracked> let_go(3);
    for (std::size_t i = 0; i < 7; ++i) {
      let_go.take(Tracked(&died[i]));
      const std::size_t gone = (i + 1) / 3 * 3;
      for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(died[j] != std::thread::id(), j < gone) << i << " " << j;
    }
    let_go.finish();
    EXPECT_NE(died[6], std::thread::id());
    let_go.take(Tracked(&died[7]));
    EXPECT_EQ(died[7], std::thread::id());
  }
  for (const auto& where : died) {
    EXPECT_NE(where, std::thread::id());
    EXPECT_NE(where, std::this_thread::get_id());
  }
}

namespace {

std::atomic<int> trims_made{0};
void count_trim() { trims_made.fetch_add(1); }

struct CountedTrims {
  CountedTrims() {
    // What earlier tests handed over is gone: the releaser asks no trim.
    qm::wait_for_background_releases();
    trims_made = 0;
    qm::set_trim_for_testing(count_trim);
  }
  ~CountedTrims() { qm::set_trim_for_testing(nullptr); }
};

}  // namespace

TEST(BackgroundRelease, TrimsAskedWhileTheyWaitAreMadeOnceTheLastHoldGoes) {
  CountedTrims counted;
  qm::return_freed_memory();
  EXPECT_EQ(trims_made, 1) << "no hold: the trim is made at once";
  {
    qm::MemoryReturnsWait outer;
    qm::return_freed_memory();
    qm::return_freed_memory();
    {
      qm::MemoryReturnsWait inner;
      qm::return_freed_memory();
    }
    EXPECT_EQ(trims_made, 1) << "made while a hold was left";
  }
  EXPECT_EQ(trims_made, 2) << "the trims asked for meanwhile are made once, when the last hold goes";
  { qm::MemoryReturnsWait unasked; }
  EXPECT_EQ(trims_made, 2) << "a hold with no trim asked for made one";
}

TEST(BackgroundRelease, NoTrimAskedIsLostWhileHoldsComeAndGoOnOtherThreads) {
  CountedTrims counted;
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t)
    holders.emplace_back([&] {
      while (!stop) qm::MemoryReturnsWait hold;
    });
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([] {
      for (int i = 0; i < 20000; ++i) qm::return_freed_memory();
    });
  for (std::thread& t : askers) t.join();
  stop = true;
  for (std::thread& t : holders) t.join();
  // Every hold is gone: whatever was asked for during the last one was made
  // when it went, or by the asker itself.
  const int made = trims_made;
  EXPECT_GE(made, 1);
  { qm::MemoryReturnsWait unasked; }
  EXPECT_EQ(trims_made, made) << "a trim asked for was still waiting with no hold left";
  qm::return_freed_memory();
  EXPECT_EQ(trims_made, made + 1);
}

TEST(BackgroundRelease, ParcelsWaitWhileMemoryReturnsWaitAndAtMostAFifthOfASecond) {
  qm::wait_for_background_releases();
  std::thread::id died_on;
  {
    qm::MemoryReturnsWait hold;
    const auto handed = std::chrono::steady_clock::now();
    qm::release_in_background(Tracked(&died_on));
    std::this_thread::sleep_for(20ms);
    // Judged only well inside the fifth of a second a parcel may wait: a
    // machine busy enough to oversleep past it lets the parcel go, rightly.
    if (std::chrono::steady_clock::now() - handed < 150ms) {
      EXPECT_EQ(died_on, std::thread::id()) << "freed while memory returns wait";
    }
  }
  qm::wait_for_background_releases();
  EXPECT_NE(died_on, std::thread::id()) << "still held once the hold went";
  // A hold that lasts does not keep what waits: the releaser is idle again
  // while the hold is still alive.
  std::thread::id late;
  qm::MemoryReturnsWait lasting;
  const auto start = std::chrono::steady_clock::now();
  qm::release_in_background(Tracked(&late));
  qm::wait_for_background_releases();
  EXPECT_NE(late, std::thread::id());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "it did not wait for the hold";
}
