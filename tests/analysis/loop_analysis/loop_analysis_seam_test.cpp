/*
 * Checks the two steps that place and rate a loop seam at full resolution.
 * refine_candidate_fullres moves a start and end by a few frames to the pair with the lowest seam
 * cost, and seam_score turns a pair into a record of correlations, jumps and a total, or into
 * nothing when the pair cannot be rated. The signals are built so that the expected pair or score
 * can be worked out by hand. A LoopCorrelationCache may be passed to seam_score; it is tied to one
 * buffer and must not change a single bit of the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "analysis/loop_seam.hpp"
#include "loop_analysis_support.hpp"

namespace qm::analysis {
namespace {

using testing::interleave;
using testing::mono_buffer;
using testing::sine;
using Pair = std::pair<std::int64_t, std::int64_t>;

// Floats hold whole numbers exactly up to 2^24, so the differences between ramp samples carry no
// rounding at the sizes used here.
FramesChannels ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
  return mono_buffer(x);
}

TEST(LoopRefine, RadiusFollowsTheScale) {
  // On a ramp the seam jump equals the loop length, so the shortest pair
  // wins: the start moves up and the end down by the full radius.
  const auto fc = ramp(10000);
  struct Case {
    double scale;
    std::int64_t radius;
  };
  // The scale is truncated before it is doubled: 5.9 becomes 5 and gives radius 10, not 11. The
  // result is held between 2 and 64, which also covers zero and negative scales.
  for (const Case c : {Case{1, 2}, Case{0, 2}, Case{-3, 2}, Case{6, 12}, Case{5.9, 10}, Case{32, 64}, Case{100, 64}}) {
    EXPECT_EQ(refine_candidate_fullres(fc, 1000, 2000, c.scale, 0, 10000, 0, 1e6),
              (Pair{1000 + c.radius, 2000 - c.radius}))
        << c.scale;
  }
}

TEST(LoopRefine, MasksAndFallbacks) {
  // In silence every pair costs the same, so only the range and length limits and the distance
  // from the given pair decide the result.
  const FramesChannels silent(10000, 2, 0.0f);
  struct Case {
    const char* name;
    double s, e, range_start, range_end, min_len, max_len;
    Pair expect;
  };
  // When no pair passes the limits, the given positions come back truncated but otherwise
  // unchanged, even if they break those limits themselves. In the 503-frame tie, (998, 1501) and
  // (999, 1502) are equally far from (1000, 1500), and the smaller end wins.
  const std::vector<Case> cases = {
      {"own valid pair", 1000, 1500, 0, 10000, 0, 1e6, {1000, 1500}},
      {"end at the frame count passes", 1000, 10000, 0, 10000, 0, 1e6, {1000, 10000}},
      {"start at range end - 2 is dropped", 4998, 5000, 0, 5000, -1e6, 1e6, {4997, 5000}},
      {"end at range start + 2 is dropped", 1000, 1002, 1000, 5000, -1e6, 1e6, {1000, 1003}},
      {"starts below 2 never pass", 1, 500, 0, 10000, 0, 1e6, {2, 500}},
      {"lengths at the limits are allowed", 1000, 1503, 0, 10000, 503, 503, {1000, 1503}},
      {"nearest valid pair, smaller end first", 1000, 1500, 0, 10000, 503, 503, {998, 1501}},
      {"no start in range", 100, 3000, 1000, 5000, 0, 1e6, {100, 3000}},
      {"every pair too short", 1000, 1100, 0, 10000, 5000, 6000, {1000, 1100}},
      {"fractional positions truncate", 1000.7, 1500.9, 0, 10000, 0, 1e6, {1000, 1500}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refine_candidate_fullres(silent, c.s, c.e, 1, c.range_start, c.range_end, c.min_len, c.max_len), c.expect)
        << c.name;
}

TEST(LoopRefine, MatchesValueAndSlopeOverAllChannels) {
  // Channel 1 decides: a slow ramp that only matches in value and slope for
  // start 997 and end 2001; channel 0 is silent.
  auto left = std::vector<float>(5000, 0.0f), right = left;
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = 0.001f * static_cast<float>(i);
  // A start is judged by the frames before it, so start 997 reads frames 996 and 995, and end 2001
  // reads 2000 and 1999. Both sides then have value 5 and slope 1.
  right[996] = right[2000] = 5.0f;
  // These values also make the pair (996, 2000) agree in value at 4, but its slopes are about 3.0
  // and 2.0. A search that ignored the slope could settle there.
  right[995] = right[1999] = 4.0f;
  EXPECT_EQ(refine_candidate_fullres(interleave({left, right}), 1000, 2000, 2, 0, 5000, 0, 1e6), (Pair{997, 2001}));
  // A NaN cost wins over every number: the first in end-then-start order.
  auto r = ramp(10000);
  std::vector<float> x(r.data(), r.data() + r.size());
  x[998] = std::nanf("");  // the frame before start 999
  // Start 1000 also meets the NaN through its slope, but 999 comes earlier, and 1998 is the lowest
  // end within radius 2.
  EXPECT_EQ(refine_candidate_fullres(mono_buffer(x), 1000, 2000, 1, 0, 10000, 0, 1e6), (Pair{999, 1998}));
}

// A signal that repeats exactly every `period` frames on two channels.
FramesChannels repeating(std::size_t n, std::size_t period) {
  std::vector<float> l(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase is taken from i % period, so frames one period apart are bit-identical. Computing
    // it from i would add rounding differences, and the exact zero checks on amp_jump and deriv
    // could fail.
    const double ph = 2.0 * std::numbers::pi * static_cast<double>(i % period) / static_cast<double>(period);
    l[i] = static_cast<float>(0.5 * std::sin(ph) + 0.2 * std::sin(3.0 * ph));
    r[i] = static_cast<float>(0.3 * std::cos(ph));
  }
  return interleave({l, r});
}

// The generator is seeded on each call, so equal arguments give equal buffers within one build.
// Channels are drawn one after another from the same stream and therefore differ.
FramesChannels noise(std::size_t n, std::size_t channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.3f);
  std::vector<std::vector<float>> ch(channels, std::vector<float>(n));
  for (auto& c : ch)
    for (auto& v : c) v = g(rng);
  return interleave(ch);
}

TEST(LoopSeamScore, RejectsUnscorableCandidates) {
  const auto fc = noise(20000, 1, 1);
  struct Case {
    std::int64_t s, e;
    double rate;
    bool scored;
  };
  // The cases come in pairs around each limit. A loop needs at least 192 frames, and its end may
  // equal the frame count of 20000 but not pass it. The lead-in needed before the start depends on
  // the loop length: more than 64 frames for a 192-frame loop, more than 1323 (0.03 s) for a
  // 6000-frame one.
  for (const Case c : {Case{1000, 1191, 44100, false}, Case{1000, 1192, 44100, true}, Case{64, 256, 44100, false},
                       Case{65, 257, 44100, true}, Case{1323, 7323, 44100, false}, Case{1324, 7324, 44100, true},
                       Case{5000, 20001, 44100, false}, Case{5000, 20000, 44100, true}, Case{3000, 2000, 44100, false},
                       Case{-5, 3000, 44100, false}}) {
    EXPECT_EQ(seam_score(fc, c.s, c.e, c.rate, 1000, 0).has_value(), c.scored) << c.s << ".." << c.e;
  }
}

TEST(LoopSeamScore, ExactRepetitionScoresOnlyLengthTerms) {
  // Period 147 divides the loop (147 * 100), win (1323 = 9 * 147) and w50
  // (2205 = 15 * 147) at 44100 Hz.
  const auto fc = repeating(40000, 147);
  const auto rec = seam_score(fc, 5000, 5000 + 14700, 44100.0, 30000, 20000);
  ASSERT_TRUE(rec);
  EXPECT_NEAR(rec->wrap_corr, 1.0, 1e-6);
  EXPECT_NEAR(rec->continuation_corr, 1.0, 1e-6);
  EXPECT_EQ(rec->amp_jump, 0.0);
  EXPECT_EQ(rec->deriv, 0.0);
  EXPECT_NEAR(rec->rms, 0.0, 1e-6);
  EXPECT_NEAR(rec->stereo, 0.0, 1e-6);
  // The loop is 5300 frames short of the preferred 20000, which costs 0.2 * 0.265 = 0.053. It
  // fills 0.49 of the sustain, which earns 0.1225, so the total is -0.0695.
  const double short_penalty = 0.2 * (20000.0 - 14700.0) / 20000.0, bonus = 0.25 * 14700.0 / 30000.0;
  EXPECT_NEAR(rec->total_score, short_penalty - bonus, 1e-5);
  EXPECT_EQ(rec->average_corr, rec->wrap_corr);
  EXPECT_EQ(rec->continuation_rms, rec->rms);
}

TEST(LoopSeamScore, SilenceAndLengthTerms) {
  const FramesChannels zeros(200000, 2, 0.0f);
  struct Case {
    std::int64_t loop_len;
    double sustain, preferred, total;
  };
  // Zero correlations cost 0.4 in total. In the first case the shortfall adds 0.2 * 30000 / 80000
  // = 0.075 and the bonus takes off 0.25 * 0.5 = 0.125, leaving 0.35. A loop longer than preferred
  // pays no shortfall. A sustain of zero or less earns the full 0.25, and a preferred length of
  // zero or less costs nothing.
  for (const Case c : {Case{50000, 100000, 80000, 0.4 + 0.075 - 0.125}, Case{90000, 100000, 80000, 0.4 - 0.225},
                       Case{50000, 0, 0, 0.4 - 0.25}, Case{50000, -3, -10, 0.4 - 0.25}}) {
    const auto rec = seam_score(zeros, 10000, 10000 + c.loop_len, 44100.0, c.sustain, c.preferred);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->wrap_corr, 0.0);
    EXPECT_EQ(rec->continuation_corr, 0.0);
    EXPECT_NEAR(rec->total_score, c.total, 1e-12) << c.loop_len;
  }
}

TEST(LoopSeamScore, ContinuationWindowNearTheEnd) {
  const auto fc = noise(20000, 1, 2);
  // The three ends leave 0, 63 and 64 frames after the loop. Below 64 the continuation cannot be
  // measured and takes over the wrap correlation.
  const auto at_end = seam_score(fc, 5000, 20000, 44100.0, 1000, 0);
  const auto short_tail = seam_score(fc, 5000, 19937, 44100.0, 1000, 0);
  const auto tail_64 = seam_score(fc, 5000, 19936, 44100.0, 1000, 0);
  ASSERT_TRUE(at_end && short_tail && tail_64);
  EXPECT_EQ(at_end->continuation_corr, at_end->wrap_corr);
  EXPECT_EQ(short_tail->continuation_corr, short_tail->wrap_corr);
  EXPECT_NE(tail_64->continuation_corr, tail_64->wrap_corr);
}

TEST(LoopSeamScore, LevelStepLimit) {
  // Loud first 50 ms, a quieter rest: at most 7 dB apart is scored.
  auto make = [](double db, bool silent_head) {
    auto x = sine(30000, 441.0, 44100.0, 0.5);
    // Converts decibels to an amplitude factor: 6.9 dB gives about 0.452 and 7.1 dB about 0.442,
    // one on each side of the limit.
    const float g = static_cast<float>(std::pow(10.0, -db / 20.0));
    for (std::size_t i = 0; i < x.size(); ++i) {
      // 50 ms are 2205 frames at 44100 Hz, so the head of a loop starting at 5000 ends at 7205.
      if (silent_head && i >= 5000 && i < 7205) x[i] = 0.0f;
      else if (i >= 7205) x[i] *= g;
    }
    return mono_buffer(x);
  };
  EXPECT_TRUE(seam_score(make(6.9, false), 5000, 25000, 44100.0, 1000, 0));
  EXPECT_FALSE(seam_score(make(7.1, false), 5000, 25000, 44100.0, 1000, 0));
  EXPECT_FALSE(seam_score(make(0.0, true), 5000, 25000, 44100.0, 1000, 0));
}

TEST(LoopSeamScore, ChannelsInMinimaMaximaAndBalance) {
  const auto two = repeating(40000, 147);
  // The third signal must have as many samples as two has frames, because interleave takes its
  // frame count from channel 0.
  auto with_third = [&](std::vector<float> third) {
    std::vector<std::vector<float>> ch(3, std::vector<float>(two.frames()));
    for (std::size_t f = 0; f < two.frames(); ++f) {
      ch[0][f] = two(f, 0);
      ch[1][f] = two(f, 1);
    }
    ch[2] = std::move(third);
    return interleave(ch);
  };
  const auto base = seam_score(two, 5000, 19700, 44100.0, 30000, 0);
  const auto hiss = noise(40000, 1, 5);
  const auto three = seam_score(with_third(std::vector<float>(hiss.data(), hiss.data() + hiss.size())), 5000, 19700,
                                44100.0, 30000, 0);
  ASSERT_TRUE(base && three);
  EXPECT_LT(three->wrap_corr, base->wrap_corr);  // the noisy channel is the worst
  EXPECT_GT(three->amp_jump, base->amp_jump);
  EXPECT_NEAR(three->stereo, base->stereo, 1e-6);  // only channels 0 and 1 count
  EXPECT_EQ(seam_score(noise(20000, 1, 9), 5000, 15000, 44100.0, 1000, 0)->stereo, 0.0);
  // Unbalanced ends of a stereo loop show in the balance term.
  auto l = sine(40000, 441.0, 44100.0, 0.5), r = sine(40000, 441.0, 44100.0, 0.5);
  // The right channel is halved from frame 15000, so both channels are equal at the loop start but
  // about 6 dB apart before the end at 17000.
  for (std::size_t i = 15000; i < r.size(); ++i) r[i] *= 0.5f;
  EXPECT_GT(seam_score(interleave({l, r}), 5000, 17000, 44100.0, 1000, 0)->stereo, 0.1);
}

// Comparing bytes is stricter than == for numbers: it tells 0.0 from -0.0, and it accepts two NaNs
// with the same bits.
bool same_bits(const SeamScore& a, const SeamScore& b) { return std::memcmp(&a, &b, sizeof(SeamScore)) == 0; }

TEST(LoopSeamScore, CacheGivesIdenticalRecords) {
  auto fc = noise(60000, 2, 3);
  // Mix in a tone so that correlations are not all near zero.
  {
    const auto t = sine(60000, 441.0, 44100.0, 0.5);
    std::vector<float> d(fc.data(), fc.data() + fc.size());
    for (std::size_t f = 0; f < 60000; ++f) {
      d[2 * f] = d[2 * f] * 0.1f + t[f];
      d[2 * f + 1] = d[2 * f + 1] * 0.1f + t[f] * 0.7f;
    }
    // The buffer is replaced before the caches are built, because seam_score refuses a cache made
    // for a different buffer.
    fc = FramesChannels::owned(std::move(d), 60000, 2);
  }
  LoopCorrelationCache cache(fc);
  // Holding at most three entries forces this cache to drop results and compute them again, which
  // must not show in the scores.
  LoopCorrelationCache tiny(fc, 20000, 3);
  int scored = 0;
  for (std::int64_t s = 2000; s < 20000; s += 1700)
    for (std::int64_t len : {5000, 8100, 12000, 30000}) {
      // The second pass asks for the same candidate again, so the larger cache can answer from
      // what the first pass stored.
      for (int pass = 0; pass < 2; ++pass) {
        const auto plain = seam_score(fc, s, s + len, 44100.0, 40000, 10000);
        const auto cached = seam_score(fc, s, s + len, 44100.0, 40000, 10000, &cache);
        const auto evicting = seam_score(fc, s, s + len, 44100.0, 40000, 10000, &tiny);
        ASSERT_EQ(plain.has_value(), cached.has_value());
        ASSERT_EQ(plain.has_value(), evicting.has_value());
        if (plain) {
          ++scored;
          EXPECT_TRUE(same_bits(*plain, *cached)) << plain->to_json().dump() << " vs " << cached->to_json().dump();
          EXPECT_TRUE(same_bits(*plain, *evicting));
        }
      }
    }
  // There are 11 starts, 4 lengths and 2 passes, so 88 attempts. This bound keeps the test from
  // passing when hardly anything was scored.
  EXPECT_GT(scored, 40);
  EXPECT_GT(cache.hits(), 0u);
  EXPECT_LE(tiny.entry_count(), 3u);
}

TEST(LoopSeamScore, RefusesACacheOfAnotherBuffer) {
  const auto fc = noise(20000, 2, 4);
  const auto copy =
      FramesChannels::owned(std::vector<float>(fc.data(), fc.data() + fc.size()), fc.frames(), fc.channels());
  // The copy holds equal samples in its own storage. The cache is matched by buffer identity and
  // not by content, so it must be refused.
  LoopCorrelationCache other(copy);
  try {
    seam_score(fc, 5000, 15000, 44100.0, 1000, 0, &other);
    FAIL() << "a cache of an equal copy was accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Correlation cache belongs to a different search input.");
  }
  // The check comes first, even for a candidate that could not be scored.
  EXPECT_THROW(seam_score(fc, 0, 10, 44100.0, 1000, 0, &other), ValueError);
  // A handle copy of the same buffer is the same buffer.
  FramesChannels same = fc;
  LoopCorrelationCache mine(same);
  EXPECT_TRUE(seam_score(fc, 5000, 15000, 44100.0, 1000, 0, &mine));
}

}  // namespace
}  // namespace qm::analysis
