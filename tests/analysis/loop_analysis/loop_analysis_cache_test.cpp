/*
 * Exercises LoopCorrelationCache, which answers correlations between two windows and window levels
 * over one audio buffer while keeping what it has computed. The tests drive it through correlate
 * and rms, then read entry_count, bytes_used, contains or keys_oldest_first to see what was
 * stored. Two budgets, bytes and entries, bound the store, and the least recently used entry goes
 * first when the entry budget is full. Answers must not depend on either budget, so small or
 * disabled caches are compared with others.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/loop_cache.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::interleave;
using testing::sine;
using Key = LoopCorrelationCache::Key;
using Kind = LoopCorrelationCache::Kind;

// Needs n of at least 1100: the negated copy writes up to index 1099 without a bound, while the
// silent stretch below stops at n.
FramesChannels stereo_fixture(std::size_t n) {
  auto left = sine(n, 440.0, 44100.0, 0.5);
  auto right = sine(n, 660.0, 44100.0, 0.3);
  // A negated copy of frames 0..99 of the left channel at 1000..1099.
  for (std::size_t i = 0; i < 100; ++i) left[1000 + i] = -left[i];
  for (std::size_t i = 2000; i < 2200 && i < n; ++i) left[i] = 0.0f;
  return interleave({left, right});
}

TEST(LoopCache, CorrelateMatchesDirectComputation) {
  const auto fc = stereo_fixture(4000);
  LoopCorrelationCache cache(fc);
  EXPECT_NEAR(cache.correlate(10, 10, 100, 0), 1.0, 1e-12);
  EXPECT_EQ(cache.entry_count(), 1u);
  // Both sides name the same window, so one entry is charged: 8 bytes for each of the 100 frames
  // plus 8, which is 808.
  EXPECT_EQ(cache.bytes_used(), 8 * 100 + 8);
  EXPECT_NEAR(cache.correlate(0, 1000, 100, 0), -1.0, 1e-12);
  // Frames 2000..2099 and 2050..2149 both lie in the zeroed stretch 2000..2199; with no variance
  // the answer is 0, not NaN.
  EXPECT_EQ(cache.correlate(2000, 2050, 100, 0), 0.0);  // flat windows
  // Any pair equals norm_corr of the same windows, bit for bit.
  for (auto [a, b, len, ch] :
       std::vector<std::array<std::int64_t, 4>>{{5, 300, 128, 0}, {77, 1500, 300, 1}, {0, 3000, 999, 1}}) {
    std::vector<float> wa, wb;
    for (std::int64_t i = 0; i < len; ++i) {
      wa.push_back(fc(a + i, ch));
      wb.push_back(fc(b + i, ch));
    }
    EXPECT_EQ(cache.correlate(a, b, len, ch), norm_corr(wa, wb));
  }
}

TEST(LoopCache, NonPositiveLengthTouchesNothing) {
  const auto fc = stereo_fixture(4000);
  LoopCorrelationCache cache(fc);
  for (std::int64_t len : {0, -5}) {
    EXPECT_EQ(cache.correlate(10, 20, len, 0), 0.0);
    EXPECT_EQ(cache.entry_count(), 0u);
    EXPECT_EQ(cache.bytes_used(), 0);
  }
}

TEST(LoopCache, KeysSeparateChannelsAndRmsKinds) {
  const auto fc = stereo_fixture(4000);
  LoopCorrelationCache cache(fc);
  cache.correlate(10, 10, 50, 0);
  cache.correlate(10, 10, 50, 1);
  EXPECT_EQ(cache.entry_count(), 2u);
  const auto per_channel = cache.rms(100, 1000, true);
  const auto overall = cache.rms(100, 1000, false);
  EXPECT_EQ(cache.entry_count(), 4u);
  ASSERT_EQ(per_channel.size(), 2u);
  ASSERT_EQ(overall.size(), 1u);
  // Two correlation windows of 408 bytes, then 4 bytes per stored level: 8 for the two channels
  // and 4 for the overall one, 828 in total.
  EXPECT_EQ(cache.bytes_used(), 2 * (8 * 50 + 8) + 8 + 4);
  // A sine of amplitude A has RMS A / sqrt(2). The tolerance covers a window that is not a whole
  // number of periods; the negated frames at 1000..1099 leave the level unchanged.
  EXPECT_NEAR(per_channel[0], 0.5 / std::sqrt(2.0), 2e-3);
  EXPECT_NEAR(per_channel[1], 0.3 / std::sqrt(2.0), 2e-3);
  // Repeats hand back the stored values.
  const auto hits_before = cache.hits();
  EXPECT_EQ(cache.rms(100, 1000, true), per_channel);
  EXPECT_EQ(cache.rms(100, 1000, false), overall);
  EXPECT_EQ(cache.entry_count(), 4u);
  EXPECT_EQ(cache.hits() - hits_before, 2u);
  // A window of no frames has no level.
  const auto empty = cache.rms(10, 0, true);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(std::isnan(empty[0]) && std::isnan(empty[1]));
  EXPECT_TRUE(std::isnan(cache.rms(10, 0, false)[0]));
}

TEST(LoopCache, EvictsLeastRecentlyUsedAtEntryBudget) {
  const auto fc = stereo_fixture(20000);
  LoopCorrelationCache cache(fc);
  // 8192 RMS entries of 8 bytes stay far below the byte budget.
  for (std::int64_t i = 0; i < 8192; ++i) cache.rms(i, 4, true);
  EXPECT_EQ(cache.entry_count(), 8192u);
  // Touch the oldest entry: the next oldest goes instead.
  cache.rms(0, 4, true);
  // This is the 8193rd distinct window, so one entry must leave. Start 0 was just used again,
  // which makes start 1 the oldest.
  cache.rms(9000, 4, true);
  EXPECT_EQ(cache.entry_count(), 8192u);
  // For levels the last key field carries the per-channel flag, here 1 for true; for correlation
  // windows it carries the channel.
  EXPECT_TRUE(cache.contains(Key{Kind::Rms, 0, 4, 1}));
  EXPECT_FALSE(cache.contains(Key{Kind::Rms, 1, 4, 1}));
  EXPECT_TRUE(cache.contains(Key{Kind::Rms, 2, 4, 1}));
  const auto keys = cache.keys_oldest_first();
  EXPECT_EQ(keys.front().start, 2);
  EXPECT_EQ(keys.back().start, 9000);
  EXPECT_EQ(cache.bytes_used(), 8192 * 8);
}

TEST(LoopCache, ByteBudgetBoundary) {
  // The largest window that fits has 2097151 frames: 8 * 2097151 + 8 = 16777216. The buffer is ten
  // frames longer, so the window of 2097152 is still inside the audio.
  const std::size_t big = 2097152;
  const FramesChannels fc(big + 10, 1, 0.0f);
  LoopCorrelationCache cache(fc);
  cache.rms(0, 10, false);
  cache.correlate(0, 0, 10, 0);
  // 2097151 frames count exactly 16777216 bytes: everything else is evicted.
  cache.correlate(0, 0, static_cast<std::int64_t>(big) - 1, 0);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.bytes_used(), 16777216);
  // One frame more is computed and returned, but neither stored nor evicting.
  EXPECT_EQ(cache.correlate(0, 0, static_cast<std::int64_t>(big), 0), 0.0);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(cache.contains(Key{Kind::Corr, 0, static_cast<std::int64_t>(big) - 1, 0}));
}

TEST(LoopCache, ZeroOrNegativeBudgetsStoreNothingButAnswerTheSame) {
  const auto fc = stereo_fixture(4000);
  LoopCorrelationCache reference(fc);
  for (std::int64_t budget : {0, -3}) {
    // Each cache has one budget disabled and the other at its default, so either limit on its own
    // must be enough to prevent storing.
    LoopCorrelationCache off_entries(fc, LOOP_CACHE_MAX_BYTES, budget);
    LoopCorrelationCache off_bytes(fc, budget, LOOP_CACHE_MAX_ENTRIES);
    EXPECT_EQ(off_entries.max_entries(), 0);
    EXPECT_EQ(off_bytes.max_bytes(), 0);
    for (std::int64_t s = 0; s < 2000; s += 333) {
      const double expect = reference.correlate(s, s + 700, 256, 1);
      EXPECT_EQ(off_entries.correlate(s, s + 700, 256, 1), expect);
      EXPECT_EQ(off_bytes.correlate(s, s + 700, 256, 1), expect);
      EXPECT_EQ(off_entries.rms(s, 100, true), reference.rms(s, 100, true));
    }
    EXPECT_EQ(off_entries.entry_count(), 0u);
    EXPECT_EQ(off_entries.bytes_used(), 0);
    EXPECT_EQ(off_bytes.entry_count(), 0u);
  }
}

TEST(LoopCache, SmallBudgetKeepsWorkingWhenWindowsEvictEachOther) {
  // Room for one window only: fetching b evicts a while a is still in use.
  const auto fc = stereo_fixture(4000);
  // The budget of 808 bytes is exactly one window of 100 frames. The samples of the first window
  // must stay readable after its entry is evicted, or the result would differ from the cache that
  // stores nothing.
  LoopCorrelationCache tiny(fc, 8 * 100 + 8, 8192);
  LoopCorrelationCache off(fc, 0, 0);
  EXPECT_EQ(tiny.correlate(0, 1000, 100, 0), off.correlate(0, 1000, 100, 0));
  EXPECT_EQ(tiny.entry_count(), 1u);
  EXPECT_TRUE(tiny.contains(Key{Kind::Corr, 1000, 100, 0}));
}

}  // namespace
}  // namespace qm::analysis
