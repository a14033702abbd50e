// The rule-and-number stages of the best-loop search, each against its table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "analysis/best_loop_stages.hpp"
#include "common/errors.hpp"

namespace qm::analysis {
namespace {

// Both constants serve only as inputs below. No row expects NaN back, because EXPECT_EQ on two
// NaNs fails even when the code returns one.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A known word wins after trimming and case folding. Any other value is decided by the frame
// positions: both present means manual, otherwise legacy. The word "legacy" is no exception, since
// with 10 and 20 it turns into manual. Zero counts as a present position, so the row of three
// zeros is manual too.
TEST(BestLoopEntry, SearchModeNormalisation) {
  struct Case {
    Json mode, start, end;
    const char* expected;
  };
  const Case cases[] = {
      {" AUTO ", nullptr, nullptr, "auto"},
      {"Manual", nullptr, nullptr, "manual"},
      {"block", nullptr, nullptr, "block"},
      {"legacy", 10, 20, "manual"},
      {"smart", 10, 20, "manual"},
      {"smart", 10, nullptr, "legacy"},
      {nullptr, nullptr, nullptr, "legacy"},
      {0, 0, 0, "manual"},
      {"", nullptr, 5, "legacy"},
      {false, 1, 2, "manual"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_search_mode(c.mode, c.start, c.end), c.expected) << c.mode.dump();
}

// Aliases match without regard to case or outer spaces, and "High Quality" and "high-quality" both
// count. Everything unknown, including null, numbers and booleans, lands on Balanced instead of
// raising an error.
TEST(BestLoopEntry, QualityModeAliases) {
  struct Case {
    Json given;
    const char* expected;
  };
  const Case cases[] = {
      {"fast", "Fast"},         {"Loose", "Fast"},     {"balanced", "Balanced"}, {"medium", "Balanced"},
      {"best", "Deep"},         {"deep", "Deep"},      {"HIGH", "Deep"},         {"  High Quality ", "Deep"},
      {"high-quality", "Deep"}, {"STRICT", "Deep"},    {"smart", "Balanced"},    {"ultra", "Balanced"},
      {"", "Balanced"},         {nullptr, "Balanced"}, {0, "Balanced"},          {true, "Balanced"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_quality_mode(c.given), c.expected) << c.given.dump();
}

TEST(BestLoopEntry, CurveAmountAndFilterFrequency) {
  // Finite amounts are clamped to 0.05..8, so -2 gives 0.05 and 12 gives 8. Zero is not clamped:
  // it yields the neutral 1.0, as do null, false, unreadable text, NaN and infinity. Numeric text
  // such as "2.5" is parsed.
  const std::pair<Json, double> amounts[] = {{0, 1.0},   {-2, 0.05}, {12, 8.0},      {"2.5", 2.5}, {"abc", 1.0},
                                             {NaN, 1.0}, {INF, 1.0}, {nullptr, 1.0}, {false, 1.0}, {0.5, 0.5}};
  for (const auto& [given, expected] : amounts) EXPECT_EQ(normalize_curve_amount(given), expected) << given.dump();
  struct Case {
    Json given;
    double rate, expected;
  };
  // The default is 0.45 of the rate, capped at 20000: 44100 gives 19845, while 48000 would give
  // 21600 and so gets 20000. A finite given value passes through unclamped, even at 0, below zero
  // or above half the rate.
  const Case freqs[] = {{nullptr, 44100, 19845.0}, {NaN, 44100, 19845.0},     {INF, 44100, 19845.0},
                        {"abc", 44100, 19845.0},   {nullptr, 48000, 20000.0}, {"1500", 44100, 1500.0},
                        {0, 44100, 0.0},           {30000, 44100, 30000.0},   {-5.0, 44100, -5.0}};
  for (const Case& c : freqs) EXPECT_EQ(normalize_filter_frequency(c.given, c.rate), c.expected) << c.given.dump();
}

// ---------------------------------------------------------------------------
TEST(BestLoopLimits, LengthLimitTable) {
  struct Case {
    const char* name;
    BestLoopOptions options;
    bool auto_mode;
    std::int64_t sustain_len;
    LoopLengthLimits expected;
  };
  // Starts from default options and lets the row change only the fields it is about, so each
  // expected triple shows the effect of those fields alone.
  const auto with = [](auto setter) {
    BestLoopOptions o;
    setter(o);
    return o;
  };
  // Floor handed to the automatic rows only; the manual ones get nullopt. At 44100 Hz, 50 ms is
  // 2205 frames and is raised to this 5000, while 500 ms is 22050 and stands.
  const std::optional<std::int64_t> auto_min_100k = 5000;
  // Expected triples are minimum, maximum and preferred length in frames. The defaults show 10 %
  // and 50 % of the sustain and 1.5 s (66150 frames); automatic mode opens the maximum to the
  // whole sustain. The preferred length is raised to the minimum first and capped by the sustain
  // last, which is why the 100-frame range gives 128, 100, 100. It is not held to the maximum:
  // 66150 stays beside 50000.
  const Case cases[] = {
      {"defaults", {}, false, 100000, {10000, 50000, 66150}},
      {"defaults auto", {}, true, 100000, {5000, 100000, 66150}},
      {"auto, 50 ms raised to the automatic floor",
       with([](auto& o) { o.min_loop_ms = 50; }),
       true,
       100000,
       {5000, 100000, 66150}},
      {"auto, 500 ms", with([](auto& o) { o.min_loop_ms = 500; }), true, 100000, {22050, 100000, 66150}},
      {"samples beat milliseconds",
       with([](auto& o) {
         // The sample count takes precedence over 500 ms, which would be 22050 frames. It is cut
         // to a whole number and never goes below 128.
         o.min_loop_samples = 3000;
         o.min_loop_ms = 500;
       }),
       false,
       100000,
       {3000, 50000, 66150}},
      {"samples floor of 128", with([](auto& o) { o.min_loop_samples = 50; }), false, 100000, {128, 50000, 66150}},
      {"samples truncated", with([](auto& o) { o.min_loop_samples = 300.9; }), false, 100000, {300, 50000, 66150}},
      {"percent floors", {}, false, 12345, {1234, 6172, 12345}},
      {"percent below 5", with([](auto& o) { o.min_length_pct = 1; }), false, 100000, {5000, 50000, 66150}},
      {"percent NaN", with([](auto& o) { o.min_length_pct = NaN; }), false, 100000, {5000, 50000, 66150}},
      {"percent above 100", with([](auto& o) { o.min_length_pct = 250; }), false, 100000, {100000, 100000, 100000}},
      {"min_loop_percent", with([](auto& o) { o.min_loop_percent = 20; }), false, 100000, {20000, 50000, 66150}},
      {"max_loop_ms 0 is absent", with([](auto& o) { o.max_loop_ms = 0; }), false, 100000, {10000, 50000, 66150}},
      {"max below min",
       with([](auto& o) {
         // Millisecond limits are converted independently, so a maximum of 22050 can come out
         // below a minimum of 44100. A percentage minimum behaves differently: 250 % is held to
         // 100 % and pulls the maximum up with it. Users of the result cannot assume that min_len
         // <= max_len.
         o.min_loop_ms = 1000;
         o.max_loop_ms = 500;
       }),
       false,
       100000,
       {44100, 22050, 66150}},
      {"negative max", with([](auto& o) { o.max_loop_ms = -5; }), false, 100000, {10000, -220, 66150}},
      {"preferred 0 is absent", with([](auto& o) { o.preferred_loop_ms = 0; }), false, 100000, {10000, 50000, 66150}},
      {"preferred below min", with([](auto& o) { o.preferred_loop_ms = 10; }), false, 100000, {10000, 50000, 10000}},
      {"preferred above range",
       with([](auto& o) { o.preferred_loop_ms = 5000; }),
       false,
       100000,
       {10000, 50000, 100000}},
      {"tiny range", {}, false, 100, {128, 100, 100}},
  };
  for (const Case& c : cases) {
    const LoopLengthLimits got =
        loop_length_limits(c.options, 44100.0, c.auto_mode, c.sustain_len, c.auto_mode ? auto_min_100k : std::nullopt);
    EXPECT_EQ(got.min_len, c.expected.min_len) << c.name;
    EXPECT_EQ(got.max_len, c.expected.max_len) << c.name;
    EXPECT_EQ(got.preferred_len, c.expected.preferred_len) << c.name;
  }
  BestLoopOptions bad;
  // Text that is no number raises ValueError in the minimum, whereas the preferred length refuses
  // text with TypeError even when it reads as a number, like "500".
  bad.min_loop_ms = "soon";
  EXPECT_THROW(loop_length_limits(bad, 44100.0, false, 1000, std::nullopt), ValueError);
  // The reset matters: with "soon" still in min_loop_ms, the next call could fail on that field
  // instead of the one under test.
  bad = {};
  bad.preferred_loop_ms = "500";
  EXPECT_THROW(loop_length_limits(bad, 44100.0, false, 1000, std::nullopt), TypeError);
}

// ---------------------------------------------------------------------------
TEST(BestLoopCandidates, TargetsFromFractionsLimitsAndModulation) {
  using V = std::vector<std::int64_t>;
  // Targets are shrinking fractions of the sustain, held between the two limits, with repeats
  // dropped at their first appearance. Here 10000 and 8500 both become 8000, and 1250 is raised to
  // 2048.
  EXPECT_EQ(loop_targets(10000, 2048, 8000, std::nullopt), (V{8000, 7000, 5500, 4000, 2500, 2048}));
  // A modulation length pulls targets towards its whole multiples: 5500 becomes 6000. Not every
  // target moves, as 2500 stays here and 4000 stays with a modulation of 3000. A modulation of 0
  // acts like none.
  EXPECT_EQ(loop_targets(10000, 2048, 8000, 1000), (V{8000, 7000, 6000, 4000, 2500, 2048}));
  EXPECT_EQ(loop_targets(10000, 2048, 8000, 3000), (V{8000, 6000, 4000, 3000, 2048}));
  EXPECT_EQ(loop_targets(10000, 2048, 8000, 0), (V{8000, 7000, 5500, 4000, 2500, 2048}));
  // Fractions are cut, not rounded: 0.7 of 4097 is 2867.9 and gives 2867. The limits follow the
  // fractions, minimum then maximum, so the list is not sorted, and the maximum is added even when
  // it exceeds the sustain.
  EXPECT_EQ(loop_targets(4097, 1, 100000, std::nullopt), (V{4097, 3482, 2867, 2253, 1638, 1024, 512, 1, 100000}));
  EXPECT_EQ(loop_targets(4096, 1, 100000, std::nullopt), (V{4096, 3481, 2867, 2252, 1638, 1024, 512, 1, 100000}));
}

TEST(BestLoopCandidates, RegularGridSpacing) {
  // Measures the step as the distance between the first two anchors. The size check keeps g[1]
  // from being read on a grid with a single anchor.
  const auto spacing = [](std::int64_t len) {
    const auto g = grid_anchors(1000, 1000 + len, len);
    return g.size() > 1 ? g[1] - g[0] : 0;
  };
  // The step is the length divided by 4096, rounded up: 4097 needs 2, and 100000 / 4096 = 24.4
  // needs 25. Rounding down would let the grid exceed 4096 anchors.
  EXPECT_EQ(spacing(4096), 1);
  EXPECT_EQ(spacing(4097), 2);
  EXPECT_EQ(spacing(100000), 25);
  // A range that begins at frame 0 gets its first anchor at 1.
  EXPECT_EQ(grid_anchors(0, 4096, 4096).front(), 1);
  EXPECT_LE(grid_anchors(0, 1000000, 1000000).size(), 4096u);
}

TEST(BestLoopCandidates, EndAnchorsThinnedEvenly) {
  std::vector<std::int64_t> anchors(2000);
  // Each anchor equals its own index, so the thinned values show directly which positions were
  // picked.
  for (std::size_t i = 0; i < anchors.size(); ++i) anchors[i] = static_cast<std::int64_t>(i);
  // Picks are spaced 1999 / 767 = 2.606 apart and cut to whole indices: 2.6, 5.2, 7.8, 10.4 and
  // 13.03 give 2, 5, 7, 10 and 13. Dividing by one less than the limit is what keeps both the
  // first and the last anchor.
  const auto thinned = thin_end_anchors(anchors, end_anchor_limit("Fast"));
  ASSERT_EQ(thinned.size(), 768u);
  EXPECT_EQ((std::vector<std::int64_t>(thinned.begin(), thinned.begin() + 6)),
            (std::vector<std::int64_t>{0, 2, 5, 7, 10, 13}));
  EXPECT_EQ((std::vector<std::int64_t>(thinned.end() - 3, thinned.end())),
            (std::vector<std::int64_t>{1993, 1996, 1999}));
  anchors.resize(768);
  // A list exactly at the limit comes back unchanged.
  EXPECT_EQ(thin_end_anchors(anchors, 768), anchors);
  EXPECT_EQ(end_anchor_limit("Balanced"), 1536);
  EXPECT_EQ(end_anchor_limit("Deep"), 3072);
  EXPECT_EQ(end_anchor_limit("other"), 1536);
}

TEST(BestLoopCandidates, SparsePairsAroundTheWantedStart) {
  std::vector<std::int64_t> anchors;
  for (std::int64_t a = 1000; a <= 12000; a += 100) anchors.push_back(a);
  const std::vector<double> sig(13000, 0.0);
  // Runs one end against one target over a silent signal, so the returned starts depend only on
  // the anchor window and the 20 % tolerance.
  const auto starts = [&](std::int64_t e, std::int64_t target) {
    std::vector<std::int64_t> out;
    for (const CheapCandidate& c : sparse_pairs(sig, anchors, {e}, {target}, 1, 100000, 0.2)) out.push_back(c.s);
    return out;
  };
  // The wanted start is 9000 - 5000 = 4000. Its anchor and two neighbours on either side are
  // tried, with lengths from 4800 to 5200, all within tolerance.
  EXPECT_EQ(starts(9000, 5000), (std::vector<std::int64_t>{3800, 3900, 4000, 4100, 4200}));
  EXPECT_EQ(starts(9000, 8500), (std::vector<std::int64_t>{1000, 1100, 1200}));  // wanted start before the first
  EXPECT_EQ(starts(12000, 100), (std::vector<std::int64_t>{11900}));             // only the exact length is within 20 %
  // Tolerance boundary: exactly 1.2 and 0.8 of the target pass, a frame
  // beyond does not.
  const std::vector<std::int64_t> edges{1999, 2000, 2500, 3000, 3001};
  // The five starts give lengths 3001, 3000, 2500, 2000 and 1999. All lie within two anchors of
  // the wanted start 2500, so only the tolerance of 500 frames can remove the outer two.
  std::vector<std::int64_t> lengths;
  for (const CheapCandidate& c : sparse_pairs(std::vector<double>(8000, 0.0), edges, {5000}, {2500}, 1, 100000, 0.2))
    lengths.push_back(5000 - c.s);
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{3000, 2500, 2000}));
}

TEST(BestLoopCandidates, CheapScoreAndTheBestTargetPerPair) {
  std::vector<double> sig(6000, 0.0);
  sig[2999] = 0.5;  // the loop's last frame: a level step and a slope step at the seam
  const std::vector<std::int64_t> anchors{1000, 3000};
  // Both targets reach the same pair, 1000 to 3000, yet one row comes back: the better target
  // keeps it. Its length is exactly 2000, so that target adds no length error and the score is
  // just the weighted level and slope steps, 0.35 + 0.15. Target 2100 misses by 100 frames and
  // scores worse.
  const auto rows = sparse_pairs(sig, anchors, {3000}, {2000, 2100}, 1, 100000, 0.2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, 2000);
  EXPECT_NEAR(rows[0].cheap, 0.7 * 0.5 + 0.3 * 0.5, 1e-12);
  // A later target with a strictly lower cheap score takes the pair over.
  const auto replaced = sparse_pairs(sig, anchors, {3000}, {2100, 2000}, 1, 100000, 0.2);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].target, 2000);
  EXPECT_NEAR(replaced[0].cheap, 0.5, 1e-12);
  // Starts below frame 2 are never paired.
  EXPECT_TRUE(sparse_pairs(sig, {1, 3000}, {3000}, {2999}, 1, 100000, 0.2).empty());
}

// ---------------------------------------------------------------------------
TEST(BestLoopFinalists, CandidateOrderAndBuckets) {
  // Values are score, start, end and target. The loops at 20 and 30 tie on both score and length
  // (90 frames), so only their position in the list separates them.
  std::vector<CheapCandidate> rows{{0.5, 10, 110, 0}, {0.2, 10, 60, 0},  {0.2, 10, 90, 0},
                                   {0.2, 20, 110, 0}, {0.2, 30, 120, 0}, {0.1, 5, 10, 0}};
  sort_by_candidate_order(rows);
  std::vector<std::pair<std::int64_t, std::int64_t>> order;
  for (const auto& r : rows) order.emplace_back(r.s, r.e);
  // Lower score first, then the longer loop, then the earlier row.
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {5, 10}, {20, 110}, {30, 120}, {10, 90}, {10, 60}, {10, 110}}));

  // Buckets are fifths of the maximum length. The full length would compute to 5 and is held to 4,
  // like anything longer; 199 is just short of the first border at 200. A maximum of 0 gives
  // bucket 0 instead of a division by zero.
  EXPECT_EQ(length_bucket(1000, 1000), 4);
  EXPECT_EQ(length_bucket(200, 1000), 1);
  EXPECT_EQ(length_bucket(199, 1000), 0);
  EXPECT_EQ(length_bucket(5000, 1000), 4);
  EXPECT_EQ(length_bucket(0, 0), 0);

  std::vector<ScoredCandidate> one_bucket;
  // Lengths 900 to 939 all fall in bucket 4, so the cap of 10 per bucket is the only thing
  // limiting the result.
  for (int i = 0; i < 40; ++i) one_bucket.push_back({0.01 * (40 - i), 0, 900 + i, 0, {}});
  EXPECT_EQ(bucket_finalists(one_bucket, 1000, 10).size(), 10u);
  std::vector<ScoredCandidate> spread;
  // Eight rows per bucket stay under the cap, so all 40 survive. Scores interleave between
  // buckets, so the ascending check below fails if the buckets are merely joined one after
  // another.
  for (int b = 0; b < 5; ++b)
    for (int i = 0; i < 8; ++i) spread.push_back({0.1 * i + 0.01 * b, 0, 200 * b + 10 + i, 0, {}});
  const auto finalists = bucket_finalists(spread, 1000, 10);
  ASSERT_EQ(finalists.size(), 40u);
  for (std::size_t i = 1; i < finalists.size(); ++i) EXPECT_LE(finalists[i - 1].score, finalists[i].score);
  EXPECT_EQ(quality_budget("Fast").cheap_budget, 800);
  EXPECT_EQ(quality_budget("Deep").per_bucket, 60);
  EXPECT_EQ(quality_budget("odd").cheap_budget, 1800);
}

TEST(BestLoopFinalists, AutomaticCrossfadeBounds) {
  struct Case {
    Json min_ms, max_ms;
    double rate;
    std::int64_t min_frames, max_frames;
  };
  // The lower bound is at least 2 frames and the upper at least 0, so the upper may end below the
  // lower. Null and infinity give 2 as the minimum; text and positive infinity give the 500 ms
  // default as the maximum, while NaN gives 0. Half frames go down in these rows: 1.3125 ms at
  // 8000 Hz is 10.5 and gives 10.
  const Case cases[] = {
      {20.0, 500.0, 44100, 882, 22050}, {20.0, 500.0, 48000, 960, 24000}, {1.3125, 500.0, 8000, 10, 4000},
      {nullptr, "x", 44101, 2, 22050},  {-5.0, -1.0, 44100, 2, 0},        {NaN, NaN, 44100, 2, 0},
      {0.02, 0.0, 44100, 2, 0},         {INF, INF, 44100, 2, 22050},      {-INF, -INF, 44100, 2, 0},
  };
  for (const Case& c : cases) {
    const auto [lo, hi] = auto_xfade_bounds(c.min_ms, c.max_ms, c.rate);
    EXPECT_EQ(lo, c.min_frames) << c.min_ms.dump();
    EXPECT_EQ(hi, c.max_frames) << c.max_ms.dump();
  }
}

// ---------------------------------------------------------------------------
TEST(BestLoopScoring, BestRule) {
  EXPECT_TRUE(replaces_best(0.1, 100, 0.2, 5000));  // lower rank wins whatever the length
  EXPECT_FALSE(replaces_best(0.2, 9000, 0.1, 100));
  EXPECT_TRUE(replaces_best(0.1, 200, 0.1, 100));  // equal rank: the longer loop
  EXPECT_FALSE(replaces_best(0.1, 100, 0.1, 200));
  EXPECT_FALSE(replaces_best(0.1, 100, 0.1, 100));  // full tie: the earlier stays
  // Every ordered comparison with NaN is false, so a NaN rank neither takes the lead nor loses it,
  // even to -1.0.
  EXPECT_FALSE(replaces_best(NaN, 100, 0.1, 100));
  EXPECT_FALSE(replaces_best(-1.0, 100, NaN, 100));
}

TEST(BestLoopAcceptance, TiersLimitsAndCaps) {
  // Both thresholds are inclusive, and NaN falls through to the lowest tier.
  EXPECT_EQ(fallback_tier(0.8), "strict");
  EXPECT_EQ(fallback_tier(0.6), "usable");
  EXPECT_EQ(fallback_tier(0.5999), "fallback");
  EXPECT_EQ(fallback_tier(NaN), "fallback");
  EXPECT_EQ(quality_score_limit("Fast"), 0.9);
  EXPECT_EQ(quality_score_limit("Balanced"), 0.8);
  EXPECT_EQ(quality_score_limit("Deep"), 0.7);
  EXPECT_EQ(crossfade_cap_frames(500.0, 44100), 22050);
  EXPECT_EQ(crossfade_cap_frames("", 44100), 22050);
  EXPECT_EQ(crossfade_cap_frames(nullptr, 44100), 22050);
  // NaN and negative caps mean no crossfade at all, whereas null and positive infinity fall back
  // to 500 ms, or 22050 frames.
  EXPECT_EQ(crossfade_cap_frames(NaN, 44100), 0);
  EXPECT_EQ(crossfade_cap_frames(INF, 44100), 22050);
  EXPECT_EQ(crossfade_cap_frames(-3.0, 44100), 0);
}

TEST(BestLoopAcceptance, Confidence) {
  // The second argument is a score where lower is better, so it enters as 1 - 0.2 = 0.8. In the
  // next check both NaNs count as 0, leaving only the 0.45 share.
  EXPECT_NEAR(loop_confidence(0.9, 0.2, {}), 0.55 * 0.9 + 0.45 * 0.8, 1e-12);
  EXPECT_EQ(loop_confidence(NaN, NaN, {}), 0.45);
  // A NaN among the measures after the crossfade forces 0, unlike a NaN in the first two
  // arguments. A first measure of 0.01 costs 0.08, and the result is floored at 0.
  EXPECT_EQ(loop_confidence(0.9, 0.2, {NaN, 0, 0, 0, 0}), 0.0);
  EXPECT_NEAR(loop_confidence(1.0, 0.0, {0.01, 0, 0, 0, 0}), 0.92, 1e-12);
  EXPECT_EQ(loop_confidence(1.0, 0.0, {1.0, 0, 0, 0, 0}), 0.0);
}

TEST(BestLoopAcceptance, LabelTable) {
  struct Case {
    PostMeasures post;
    const char* tier;
    const char* label;
    double cap;
    bool warns;
  };
  // Each of these three-step fixtures sits exactly on a label's limits, which proves them
  // inclusive. The tier matters as well: perfect measures reach only Good when usable and
  // Acceptable with Xfade when fallback. At Needs Review, NaN in the last two measures no longer
  // rejects the loop, but a first measure of 0.0901 does.
  const PostMeasures perfect{};
  const PostMeasures on_excellent{0.005, 0.012, 0.12, 0.35, 0.005};
  const PostMeasures on_good{0.015, 0.035, 0.2, 0.55, 0.015};
  const PostMeasures on_acceptable{0.04, 0.08, 0.35, 0.8, 0.04};
  const Case cases[] = {
      {perfect, "strict", "Excellent", 0.98, false},
      {on_excellent, "strict", "Excellent", 0.98, false},
      {perfect, "usable", "Good", 0.88, false},
      {on_good, "strict", "Good", 0.88, false},
      {perfect, "fallback", "Acceptable with Xfade", 0.68, true},
      {on_acceptable, "strict", "Acceptable with Xfade", 0.68, true},
      {{0.09, 0.15, 0.5, NaN, NaN}, "strict", "Needs Review", 0.45, true},
      {{0.0901, 0, 0, 0, 0}, "strict", "Bad Loop", 0.25, true},
      {{NaN, 0, 0, 0, 0}, "strict", "Bad Loop", 0.25, true},
  };
  for (const Case& c : cases) {
    const LoopLabel l = quality_label_for(c.post, c.tier);
    EXPECT_EQ(l.label, c.label) << c.label << " " << c.tier;
    EXPECT_EQ(l.confidence_cap, c.cap) << c.label;
    EXPECT_EQ(l.warning.has_value(), c.warns) << c.label;
  }
  EXPECT_EQ(*quality_label_for({0.3, 0, 0, 0, 0}, "strict").warning,
            "Loop seam remains rough after crossfade \u2014 manual adjustment recommended.");
}

TEST(BestLoopStaticSynth, GradeLadder) {
  // One record is changed step by step, so every check builds on the values set before it. It
  // begins exactly on the Excellent limits.
  LoopQualityMetrics m;
  m.peak_jump_after = 0.005;
  m.derivative_jump_after = 0.012;
  m.rms_diff_after = 0.12;
  m.fade_dip_after = 0.35;
  m.fade_entry_jump_after = 0.005;
  ASSERT_TRUE(static_synth_grade(m, true).has_value());
  EXPECT_EQ(static_synth_grade(m, true)->label, "Excellent");
  EXPECT_EQ(static_synth_grade(m, true)->confidence, 0.95);
  // Even the best measures earn no grade when the flag is false.
  EXPECT_FALSE(static_synth_grade(m, false).has_value());
  // 0.13 exceeds the Excellent limit of 0.12 and drops the grade to Good. A fade dip of 0.56 then
  // passes the Good limit of 0.55 and yields nothing, as this ladder has no lower rung.
  m.rms_diff_after = 0.13;
  EXPECT_EQ(static_synth_grade(m, true)->label, "Good");
  EXPECT_EQ(static_synth_grade(m, true)->score, 0.12);
  m.fade_dip_after = 0.56;
  EXPECT_FALSE(static_synth_grade(m, true).has_value());
  m = LoopQualityMetrics::unusable();
  EXPECT_FALSE(static_synth_grade(m, true).has_value());
}

}  // namespace
}  // namespace qm::analysis
