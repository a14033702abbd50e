// Module-wide state: initial records, parked-host settings, the cancel sets
// of running jobs and the sample-description cache.
#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.hpp"

namespace qm::app {
namespace {

using namespace qm::runtime;

TEST(AssemblyState, InitialRecords) {
  EXPECT_EQ(plugin_load_status().get(), Json::parse(R"({"state": "idle", "path": "", "error": "", "warning": ""})"));
  EXPECT_EQ(plugin_meter_status().get(), Json::parse(R"({"left": 0.0, "right": 0.0, "gain_db": 0.0})"));
  // The sample rate and block size are held twice, in this JSON record and in the live worker's
  // own fields. The comparisons below go through the record rather than repeat 48000 and 128, so a
  // default changed in one place alone fails here.
  Json engine = plugin_engine_status().get();
  EXPECT_EQ(engine["sample_rate"], 48000);
  EXPECT_EQ(engine["blocksize"], 128);
  EXPECT_EQ(engine["underruns"], 0);
  std::lock_guard lock(live_worker().lock);
  EXPECT_EQ(live_worker().current_sample_rate, engine["sample_rate"].get<std::int64_t>());
  EXPECT_EQ(live_worker().current_blocksize, engine["blocksize"].get<std::int64_t>());
  EXPECT_EQ(live_worker().current_latency, "low");
}

TEST(AssemblyState, ParkedHostSettingsTellNullDeviceFromEmpty) {
  ParkedHost host(nullptr, "/p.vst3", std::vector<std::string>{"qm"}, 44100, 256, "low", std::nullopt);
  EXPECT_EQ(host.settings(), (ParkedHost::Settings{44100, 256, "low", std::nullopt}));
  // An optional holding an empty string is not equal to an empty optional, so settings that differ
  // in nothing but that last field must still count as different.
  EXPECT_NE(host.settings(), (ParkedHost::Settings{44100, 256, "low", std::string()}));
  EXPECT_GT(host.parked_at, 0.0);
}

TEST(AssemblyState, StderrTailKeepsTheLastTwentyLines) {
  LiveWorkerState state;
  // No lock is taken because this state is local to one thread. Of the 25 lines, numbers 0 to 4
  // fall off the front, which leaves 5 to 24.
  for (int i = 0; i < 25; ++i) state.add_stderr_line_locked("line " + std::to_string(i));
  ASSERT_EQ(state.stderr_tail.size(), 20u);
  EXPECT_EQ(state.stderr_tail.front(), "line 5");
  EXPECT_EQ(state.stderr_tail.back(), "line 24");
}

TEST(AssemblyState, SkipPrewarmOnlyForExactlyOne) {
  // The value is compared whole: the blank in " 1" is not trimmed, and words that mean yes
  // elsewhere count as no.
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {"0", false}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(skip_prewarm(EnvMap{{"QUILLMERE_SKIP_PREWARM", value}}), expected) << value;
  }
  EXPECT_FALSE(skip_prewarm(EnvMap{}));
}

TEST(AssemblyState, SfzNoteBaseHasLowerCaseLettersOnly) {
  EXPECT_EQ(sfz_note_base().size(), 7u);
  EXPECT_EQ(sfz_note_base().at('b'), 11);
  EXPECT_EQ(sfz_note_base().count('C'), 0u);
}

TEST(AssemblyState, BatchTrimCancelMarksOfRunningJobsSurviveTheBound) {
  BatchTrimCancels cancels;
  cancels.job_started("running");
  cancels.request_cancel("running");
  // These ids were never started, so their marks may be dropped to keep the bound, while the mark
  // of the started job has to stay.
  for (int i = 0; i < 40; ++i) cancels.request_cancel("stale-" + std::to_string(i));
  EXPECT_TRUE(cancels.is_cancelled("running"));
  // The extra one leaves room for the running job's mark beside the bounded stale ones.
  EXPECT_LE(cancels.marks(), BATCH_TRIM_CANCEL_MAX + 1);
  cancels.job_finished("running");
  EXPECT_FALSE(cancels.is_cancelled("running"));
  // A job that starts again later under the same id is not born cancelled.
  cancels.job_started("running");
  EXPECT_FALSE(cancels.is_cancelled("running"));
}

TEST(AssemblyState, ACancelOfAFinishedBatchSparesALaterOneWithItsId) {
  // The sleep below is twice this 200 ms, so the late cancel has lapsed by the time the id starts
  // again.
  BatchTrimCancels cancels(std::chrono::milliseconds(200));
  cancels.job_started("job");
  cancels.job_finished("job");
  cancels.request_cancel("job");  // too late for the first batch
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  cancels.job_started("job");
  EXPECT_FALSE(cancels.is_cancelled("job"));
  cancels.job_finished("job");
  // A cancel that overtakes its batch's start still stops it.
  cancels.request_cancel("next");
  // The start follows the cancel at once, well inside the 200 ms, so the waiting mark is applied
  // to the new job.
  cancels.job_started("next");
  EXPECT_TRUE(cancels.is_cancelled("next"));
}

TEST(AssemblyState, NativeSamplingCancelSetsEverySignal) {
  NativeSamplingCancels set;
  auto a = std::make_shared<Event>();
  auto b = std::make_shared<Event>();
  set.add(a);
  set.add(b);
  set.remove(b);
  // The result counts the signals that were set: b was removed before, so a alone is left.
  EXPECT_EQ(set.cancel_all(), 1u);
  EXPECT_TRUE(a->is_set());
  EXPECT_FALSE(b->is_set());
}

TEST(AssemblyState, EventWakesAWaiter) {
  Event event;
  EXPECT_FALSE(event.wait(0.01));
  std::thread setter([&] { event.set(); });
  // The setter may run before or after this wait begins, so a set has to be remembered. The 5.0 is
  // an upper limit and not a delay.
  EXPECT_TRUE(event.wait(5.0));
  setter.join();
}

TEST(AssemblyState, SampleCacheDropsTheLeastRecentlyUsed) {
  SampleAnalysisCache cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  // Reading counts as a use. Without this get, a would be the oldest entry and the put of c would
  // drop it instead of b.
  EXPECT_EQ(cache.get("a"), Json(1));  // a is now the newest
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("b").has_value());
  EXPECT_EQ(cache.get("a"), Json(1));
  EXPECT_EQ(cache.get("c"), Json(3));
  // Writing a key already present replaces its value and takes no second slot, so nothing is
  // evicted.
  cache.put("a", 4);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a"), Json(4));
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

using namespace qm::runtime;

TEST(AssemblyState, StoppableInstrumentRefusesOnlyNoteStartsAfterACancel) {
  using Messages = std::vector<std::string>;
  // Counts the calls that reach the wrapped function. It ends at 2 after four calls, which shows
  // that the two refused ones never got through.
  int rendered = 0;
  auto cancel = std::make_shared<Event>();
  StoppableNativeInstrument<std::function<int(const Messages&)>, Messages> instrument(
      [&](const Messages&) { return ++rendered; }, cancel,
      [](const Messages& m) { return !m.empty() && m.front() == "note_on"; });
  EXPECT_EQ(instrument({"note_on"}), 1);
  cancel->set();
  EXPECT_EQ(instrument({"note_off"}), 2);  // the note in progress still ends
  for (int i = 0; i < 2; ++i) {
    try {
      instrument({"note_on"});
      // FAIL records the failure and returns from the test body, so reaching it ends the test at
      // once.
      FAIL() << "played after cancel";
    } catch (const NativeSamplingStopped& e) {
      EXPECT_STREQ(e.what(), "Create Samples was stopped before this note.");
    }
  }
  EXPECT_EQ(instrument.refused(), 2);
  EXPECT_EQ(rendered, 2);
}

TEST(AssemblyState, ExportConstants) {
  EXPECT_EQ(fx_baked_trim()["sampleEnd"], nullptr);
  EXPECT_EQ(fx_baked_trim()["offset"], 0);
  EXPECT_EQ(source_depth_subtypes()["DOUBLE"], "FLOAT");
  EXPECT_EQ(PS_SINGLE_QUOTES, "'\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B");
}

}  // namespace
}  // namespace qm::app
