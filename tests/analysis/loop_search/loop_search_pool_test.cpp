// The worker handle and the pool: timing and failure cases against a small
// scripted worker that speaks the protocol, and a batch on real workers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/loop_search_pool.hpp"
#include "loop_search_support.hpp"

namespace qm::analysis {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// Echoes each request's id; the payload's "action" makes it sleep, exit
// without a reply, or print stray lines before the reply.
constexpr const char* kFakeWorker = R"SH(#!/bin/bash
while IFS= read -r line; do
  id="${line#\{\"id\": }"; id="${id%%, \"payload\"*}"
  case "$line" in
    *'"action": "exit"'*) exit 3 ;;
    *'"action": "sleep"'*) s="${line#*\"seconds\": }"; s="${s%%[,\}]*}"; sleep "$s" ;;
    *'"action": "noise"'*) echo "stray text"; echo '{"id": 12345, "ok": true}'; echo '[1, 2]' ;;
  esac
  echo "{\"id\": $id, \"ok\": true, \"result\": {\"pid\": $$}}"
done
)SH";

class FakeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_ / "fake_worker.sh";
    std::ofstream(script_) << kFakeWorker;
    ::chmod(script_.c_str(), 0755);
  }
  std::vector<std::string> cmd() const { return {script_.string()}; }
  std::function<std::vector<std::string>()> factory() const {
    return [c = cmd()] { return c; };
  }
  static Json ok() { return Json::object(); }
  static Json sleep_for(double s) { return Json{{"action", "sleep"}, {"seconds", s}}; }
  static Json crash() { return Json{{"action", "exit"}}; }

  Scratch dir_;
  fs::path script_;
};

bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(LoopSearchPoolSize, DefaultSizeFollowsTheProcessorCount) {
  const std::pair<unsigned, int> table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 7}, {9, 8}, {16, 8}, {64, 8}};
  for (auto [processors, size] : table) EXPECT_EQ(default_size(processors), size) << processors;
  EXPECT_EQ(LoopSearchPool(0).size(), default_size());
  EXPECT_EQ(LoopSearchPool(12).size(), 12);
}

TEST(LoopSearchPoolSize, TimeoutMessageUsesTheGeneralNumberForm) {
  const std::pair<double, const char*> table[] = {{180, "180"}, {0.5, "0.5"},       {0, "0"},
                                                  {-1, "-1"},   {1000000, "1e+06"}, {1234567, "1.23457e+06"}};
  for (auto [t, text] : table)
    EXPECT_EQ(loop_search_timeout_message(t), std::string("The loop search timed out after ") + text + " s.");
}

TEST_F(FakeWorker, HandleSkipsStrayLinesAndOtherIds) {
  LoopSearchWorker w(cmd(), std::nullopt);
  const Json reply = w.run(4, Json{{"action", "noise"}}, 10.0);
  EXPECT_EQ(reply["id"], 4);
  EXPECT_EQ(reply["ok"], true);
  // The worker stays usable for the next job.
  EXPECT_EQ(w.run("x", ok(), 10.0)["id"], "x");
  EXPECT_TRUE(w.alive());
}

TEST_F(FakeWorker, HandleReportsAWorkerThatExitsAtOnceNotAtTheLimit) {
  LoopSearchWorker w(cmd(), std::nullopt);
  const auto t0 = Clock::now();
  try {
    w.run(0, crash(), 60.0);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The loop search worker stopped.");
  }
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_FALSE(w.alive());
  // A dead handle fails every further job at once as well.
  EXPECT_THROW(w.run(1, ok()), std::exception);
  w.kill();  // nothing left to kill: no error
}

TEST_F(FakeWorker, HandleTimeOutKillsTheWorker) {
  for (double limit : {0.0, -1.0, 0.3}) {
    LoopSearchWorker w(cmd(), std::nullopt);
    const int pid = w.pid();
    try {
      w.run(0, sleep_for(5), limit);
      FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()), loop_search_timeout_message(limit));
    }
    EXPECT_FALSE(w.alive());
    EXPECT_FALSE(process_exists(pid)) << "killed worker left behind";
  }
}

TEST_F(FakeWorker, HandleStopEndsIdleWorkersAtOnceAndKillsBusyOnesAfterTwoSeconds) {
  LoopSearchWorker idle(cmd(), std::nullopt);
  auto t0 = Clock::now();
  idle.stop();
  EXPECT_LT(seconds_since(t0), 1.5);
  EXPECT_FALSE(idle.alive());

  // The job would take a minute: a stop that waited for it rather than
  // killing the worker after its grace stands out however loaded the
  // machine is.
  LoopSearchWorker busy(cmd(), std::nullopt);
  std::thread job([&] { EXPECT_THROW(busy.run(0, sleep_for(60)), std::exception); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t0 = Clock::now();
  busy.stop();
  const double took = seconds_since(t0);
  job.join();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 30.0);
  EXPECT_FALSE(busy.alive());
}

TEST_F(FakeWorker, EmptyBatchStartsNothing) {
  LoopSearchPool p(4, factory());
  EXPECT_TRUE(p.run({}).empty());
  EXPECT_EQ(p.workers_started(), 0u);
}

TEST_F(FakeWorker, WorkersStartLazilyAndStayWarm) {
  LoopSearchPool p(8, factory());
  auto one = p.run({ok()});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], 0);
  EXPECT_EQ(p.workers_started(), 1u);
  std::vector<Json> ten(10, ok());
  auto replies = p.run(ten);
  EXPECT_EQ(p.workers_started(), 8u);
  EXPECT_EQ(p.worker_count(), 8u);
  std::set<int> pids;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i]["id"], i);
    pids.insert(replies[i]["result"]["pid"].get<int>());
  }
  EXPECT_GE(pids.size(), 2u);
  EXPECT_LE(pids.size(), 8u);
}

TEST_F(FakeWorker, RepliesInPayloadOrderCallbackInFinishingOrder) {
  LoopSearchPool p(2, factory());
  std::mutex mu;
  std::vector<std::size_t> seen;
  std::vector<Json> seen_replies(3);
  auto replies = p.run({sleep_for(1.0), ok(), ok()}, [&](std::size_t i, const Json& r) {
    std::lock_guard lock(mu);
    seen.push_back(i);
    seen_replies[i] = r;
  });
  ASSERT_EQ(replies.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i]["id"], i);
    EXPECT_EQ(replies[i], seen_replies[i]);
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 0}));
}

TEST_F(FakeWorker, ATimedOutItemKillsOnlyItsWorker) {
  LoopSearchPool p(2, factory());
  p.job_timeout = 0.5;
  auto replies = p.run({sleep_for(5), ok(), ok(), ok()});
  EXPECT_EQ(replies[0],
            (Json{{"id", 0}, {"ok", false}, {"status", 500}, {"detail", "The loop search timed out after 0.5 s."}}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(replies[i]["ok"], true) << i;
  EXPECT_EQ(p.worker_count(), 1u);
  // The next batch replaces the killed worker.
  p.run({ok(), ok()});
  EXPECT_EQ(p.workers_started(), 3u);
}

TEST_F(FakeWorker, ACrashedWorkerIsReplacedForTheRestOfTheBatch) {
  LoopSearchPool p(1, factory());
  auto replies = p.run({crash(), ok(), ok()});
  EXPECT_EQ(replies[0],
            (Json{{"id", 0}, {"ok", false}, {"status", 500}, {"detail", "The loop search worker stopped."}}));
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(replies[2]["ok"], true);
  EXPECT_EQ(p.workers_started(), 2u);

  // When the replacement dies as well, what is left gets the filler.
  LoopSearchPool q(1, factory());
  auto twice = q.run({crash(), crash(), ok()});
  EXPECT_EQ(twice[1]["detail"], "The loop search worker stopped.");
  EXPECT_EQ(twice[2], (Json{{"ok", false}, {"status", 500}, {"detail", "No result."}}));
}

TEST_F(FakeWorker, StopFlagEndsTheBatchWithStoppedFillers) {
  LoopSearchPool p(1, factory());
  std::atomic<bool> stop{false};
  int calls = 0;
  auto replies = p.run(
      {ok(), ok(), ok(), ok()},
      [&](std::size_t, const Json&) {
        ++calls;
        stop = true;
      },
      &stop);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replies[0]["ok"], true);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(replies[i], (Json{{"ok", false}, {"status", 500}, {"detail", "Stopped."}}));

  // Already set: workers are made ready, nothing runs, no callback.
  LoopSearchPool q(2, factory());
  int q_calls = 0;
  auto none = q.run(
      {ok(), ok(), ok()}, [&](std::size_t, const Json&) { ++q_calls; }, &stop);
  EXPECT_EQ(q_calls, 0);
  for (const auto& r : none) EXPECT_EQ(r["detail"], "Stopped.");
  EXPECT_EQ(q.workers_started(), 2u);
}

TEST_F(FakeWorker, ACallbackThatThrowsChangesNothing) {
  LoopSearchPool p(2, factory());
  auto replies = p.run({ok(), ok(), ok()}, [](std::size_t, const Json&) { throw std::runtime_error("boom"); });
  for (const auto& r : replies) EXPECT_EQ(r["ok"], true);
}

// A one-item batch beside a long one: with a worker to spare it runs at
// once; with none, it gets the long batch's worker as soon as that worker's
// item ends, and the long batch goes on after it. Told apart by order, not
// by time: the long batch's items take far longer than the short one's.
TEST_F(FakeWorker, AShortBatchIsNeverHeldBehindALongOne) {
  for (const int size : {2, 1}) {
    SCOPED_TRACE(size);
    LoopSearchPool p(size, factory());
    std::atomic<int> long_done{0};
    std::atomic<bool> started{false};
    std::vector<Json> long_replies;
    std::thread first([&] {
      long_replies = p.run({sleep_for(0.6), sleep_for(0.6), sleep_for(0.6), sleep_for(0.6)},
                           [&](std::size_t, const Json&) { ++long_done; });
    });
    for (int i = 0; i < 500 && p.workers_started() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto short_replies = p.run({ok()});
    const int done_before_short = long_done.load();
    first.join();
    ASSERT_EQ(short_replies.size(), 1u);
    EXPECT_EQ(short_replies[0]["ok"], true);
    EXPECT_LT(done_before_short, 4) << "the short batch waited for the whole long one";
    for (const Json& r : long_replies) EXPECT_EQ(r["ok"], true);
    EXPECT_LE(p.workers_started(), static_cast<std::size_t>(size));
  }
}

TEST_F(FakeWorker, ReaperStopsIdleWorkersAndShutdownLeavesThePoolUsable) {
  LoopSearchPool p(2, factory());
  p.idle_seconds = 0.4;
  p.reap_interval = 0.1;
  auto replies = p.run({ok(), ok()});
  const int pid = replies[0]["result"]["pid"].get<int>();
  EXPECT_EQ(p.worker_count(), 2u);
  const auto t0 = Clock::now();
  while (p.worker_count() != 0 && seconds_since(t0) < 10.0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.worker_count(), 0u);
  EXPECT_GE(seconds_since(t0), 0.3);
  EXPECT_FALSE(process_exists(pid));

  // Workers come back for the next batch, and shutdown stops them again.
  EXPECT_EQ(p.run({ok()})[0]["ok"], true);
  EXPECT_EQ(p.worker_count(), 1u);
  p.shutdown();
  EXPECT_EQ(p.worker_count(), 0u);
  EXPECT_EQ(p.run({ok()})[0]["ok"], true);
}

TEST_F(FakeWorker, TheExitHookNeverWaitsForARunningBatch) {
  LoopSearchPool p(1, factory());
  std::thread batch([&] { p.run({sleep_for(2)}); });
  // The batch holds the pool from before its worker starts (the count is read
  // without the pool's lock); a fixed pause is too short on a loaded machine.
  for (int i = 0; i < 500 && p.workers_started() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  p.shutdown_at_exit();
  EXPECT_LT(seconds_since(t0), 0.5);
  batch.join();
  EXPECT_EQ(p.worker_count(), 1u);
  p.shutdown_at_exit();  // idle now: the workers stop
  EXPECT_EQ(p.worker_count(), 0u);
}

TEST_F(FakeWorker, AWorkerThatCannotStartEndsTheBatchWithItsError) {
  LoopSearchPool p(2, [this] { return std::vector<std::string>{(dir_ / "missing-program").string()}; });
  EXPECT_THROW(p.run({ok()}), std::exception);
  LoopSearchPool unbound(1, {});  // nothing bound in this process
  EXPECT_THROW(unbound.run({ok()}), RuntimeError);
}

TEST(LoopSearchPoolReal, BatchOnRealWorkers) {
  Scratch dir;
  const fs::path tone = sox_tone(dir / "tone.wav", "-r 44100 -b 16 -c 1", "0.5 sine 441 gain -6");
  const fs::path saw = sox_tone(dir / "saw.wav", "-r 48000 -b 24 -c 2", "0.6 sawtooth 200 gain -6");
  const fs::path silence = dir / "silence.wav";
  ASSERT_EQ(shell("sox -n -r 44100 -b 16 -c 1 '" + silence.string() + "' trim 0 0.5 >/dev/null 2>&1"), 0);
  LoopSearchPool p(2, [] { return std::vector<std::string>{QM_BACKEND_EXE, "--qm-worker", "loop_search"}; });
  auto replies = p.run({request_for(tone), request_for(silence), request_for(dir / "absent.wav"), request_for(saw)});
  ASSERT_EQ(replies.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(replies[i]["id"], i);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[3]["ok"], true);
  EXPECT_EQ(replies[1]["status"], 422);  // silence holds no loop: the audio's, not ours
  EXPECT_FALSE(replies[1]["detail"].get<std::string>().empty());
  EXPECT_EQ(replies[2]["ok"], false);
  EXPECT_EQ(replies[2]["status"], 400);  // a file that is not there is the request's
  EXPECT_LE(replies[3]["result"]["loop_end"].get<std::int64_t>(), 28800);
}

}  // namespace
}  // namespace qm::analysis
