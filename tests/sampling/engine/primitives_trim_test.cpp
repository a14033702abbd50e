#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "model/audio_convert.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"

#include "tests/sampling/engine/low_note_take.hpp"

namespace qm::sampling {
namespace {

AudioBuffer<double> mono(std::size_t frames, const std::function<double(std::size_t)>& f) {
  AudioBuffer<double> a(1, frames);
  for (std::size_t i = 0; i < frames; ++i) a.at(0, i) = f(i);
  return a;
}

// A block of 0.5 from `first` to `last` inclusive, silence elsewhere.
AudioBuffer<double> block(std::size_t frames, std::size_t first, std::size_t last, double level = 0.5) {
  return mono(frames, [=](std::size_t i) { return i >= first && i <= last ? level : 0.0; });
}

TEST(TrimSpan, HeadAndTailCutsTable) {
  const struct {
    const char* name;
    std::size_t frames, first, last;
    double threshold_db;
    std::int64_t offset;
    std::size_t kept;
  } cases[] = {
      {"first at 1000", 60000, 1000, 2000, -60.0, 780, 2000 + 22050 - 780},
      {"first at 440 keeps the head", 60000, 440, 2000, -60.0, 0, 2000 + 22050},
      {"first at 441", 60000, 441, 2000, -60.0, 221, 2000 + 22050 - 221},
      {"tail margin past the end is clamped", 20000, 1000, 10000, -60.0, 780, 20000 - 780},
      {"-80 dB", 60000, 1000, 2000, -80.0, 780, 2000 + 22050 - 780},
  };
  for (const auto& c : cases) {
    const auto span = trim_audio_silence_span(block(c.frames, c.first, c.last), c.threshold_db, 44100.0);
    EXPECT_EQ(span.head_offset, c.offset) << c.name;
    EXPECT_EQ(span.audio.frames(), c.kept) << c.name;
    EXPECT_EQ(trim_audio_silence(block(c.frames, c.first, c.last), c.threshold_db, 44100.0).frames(), c.kept) << c.name;
  }
}

TEST(TrimSpan, ThresholdsAreStrictAndTheTailIsJudgedLower) {
  // A float frame at exactly 0.001 (-60 dB) does not start the take.
  AudioBuffer<float> f(1, 5000);
  f.at(0, 1000) = 0.001f;
  f.at(0, 1500) = 0.0011f;
  EXPECT_EQ(trim_audio_silence_span(f).head_offset, 1500 - 220);

  // Default: the tail runs at -70 dB. 0.0005 lies between -70 and -60 dB.
  AudioBuffer<double> tail = block(100000, 1000, 2000);
  for (std::size_t i = 2001; i < 30000; ++i) tail.at(0, i) = 0.0005;
  EXPECT_EQ(trim_audio_silence_span(tail).audio.frames(), 29999 + 22050 - 780);
  // At -50 dB the tail is still judged at -70 dB.
  EXPECT_EQ(trim_audio_silence_span(tail, -50.0).audio.frames(), 29999 + 22050 - 780);
  // 0.0003 is below -70 dB: ignored.
  for (std::size_t i = 2001; i < 30000; ++i) tail.at(0, i) = 0.0003;
  EXPECT_EQ(trim_audio_silence_span(tail).audio.frames(), 2000 + 22050 - 780);
}

TEST(TrimSpan, SilentAndEmptyTakesComeBackWhole) {
  // Above the tail threshold but never above the head threshold.
  const AudioBuffer<double> quiet = mono(3000, [](std::size_t i) { return i % 2 ? 0.0005 : 0.0; });
  const auto span = trim_audio_silence_span(quiet, -60.0, 44100.0, true, true, true);
  EXPECT_EQ(span.head_offset, 0);
  EXPECT_EQ(span.audio.frames(), 3000u);
  EXPECT_EQ(trim_start_silence(quiet).frames(), 3000u);
  EXPECT_EQ(trim_end_silence(quiet).frames(), 3000u);
  const AudioBuffer<double> empty(2, 0);
  const auto none = trim_audio_silence_span(empty, -60.0, 44100.0, true, true, true);
  EXPECT_EQ(none.head_offset, 0);
  EXPECT_EQ(none.audio.channels(), 2u);
  EXPECT_EQ(none.audio.frames(), 0u);
}

TEST(TrimSpan, LouderChannelDecides) {
  AudioBuffer<double> stereo(2, 60000);
  stereo.at(1, 1000) = -0.3;  // only the right channel sounds
  const auto span = trim_audio_silence_span(stereo);
  EXPECT_EQ(span.head_offset, 780);
  EXPECT_EQ(span.audio.channels(), 2u);
  EXPECT_EQ(span.audio.at(1, 220), -0.3);
}

TEST(TrimStartEnd, FixedHundredFrameMargins) {
  EXPECT_EQ(trim_start_silence(block(2000, 50, 1500)).frames(), 2000u);
  const auto from_400 = trim_start_silence(block(2000, 500, 1500));
  EXPECT_EQ(from_400.frames(), 1600u);
  EXPECT_EQ(from_400.at(0, 100), 0.5);
  EXPECT_EQ(trim_end_silence(block(5000, 10, 999)).frames(), 1099u);
  EXPECT_EQ(trim_end_silence(block(1050, 10, 999)).frames(), 1050u);
}

// Pre-attack floor of +0.0005 (below -60 dB) with chosen dips; the attack at 2000.
AudioBuffer<double> floor_then_attack(std::size_t channels = 1) {
  AudioBuffer<double> a(channels, 8000);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < 8000; ++i) a.at(c, i) = i < 2000 ? 0.0005 : 0.5;
  return a;
}

TEST(TrimZeroCrossing, CrossingAtOrBeforeTheCutWins) {
  // Cut at 1780; window 1560..1868.
  AudioBuffer<double> a = floor_then_attack();
  a.at(0, 1700) = -0.0004;   // crossings at 1700 (0.0004) and 1701 (0.0005)
  a.at(0, 1800) = -0.00001;  // quieter crossing after the cut: passed over
  const auto span = trim_audio_silence_span(a, -60.0, 44100.0, true);
  EXPECT_EQ(span.head_offset, 1700);
  // 88-frame fade-in on the returned span: 0 at the start, untouched at the end.
  EXPECT_EQ(span.audio.at(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(span.audio.at(0, 44), 0.0005 * 44.0 / 87.0);
  EXPECT_EQ(span.audio.at(0, 87), 0.0005);
  EXPECT_EQ(a.at(0, 1700), -0.0004);  // the input stays as it was
}

TEST(TrimZeroCrossing, LaterCrossingOrQuietestFrameOtherwise) {
  AudioBuffer<double> after = floor_then_attack();
  after.at(0, 1800) = -0.0003;
  after.at(0, 1850) = -0.0002;
  EXPECT_EQ(trim_audio_silence_span(after, -60.0, 44100.0, true).head_offset, 1850);

  // No sign change: the quietest frame, the earliest of equals; no fade at or below 0.0001.
  AudioBuffer<double> none = floor_then_attack();
  none.at(0, 1650) = 0.00005;
  none.at(0, 1660) = 0.00005;
  const auto span = trim_audio_silence_span(none, -60.0, 44100.0, true);
  EXPECT_EQ(span.head_offset, 1650);
  EXPECT_EQ(span.audio.at(0, 0), 0.00005);
}

TEST(TrimZeroCrossing, EqualAndOppositeChannelsCross) {
  AudioBuffer<double> a = floor_then_attack(2);
  a.at(0, 1750) = 0.0003;
  a.at(1, 1750) = -0.0003;
  const auto span = trim_audio_silence_span(a, -60.0, 44100.0, true);
  EXPECT_EQ(span.head_offset, 1750);
  EXPECT_EQ(span.audio.at(0, 0), 0.0);
  EXPECT_EQ(span.audio.at(1, 0), 0.0);
}

TEST(TrimRelativeTail, ThresholdFollowsTheTakesPeakTable) {
  const double absolute = 0.00031622776601683794;
  const struct {
    double peak, edge, expected;
  } cases[] = {
      {0.5, 0.0, absolute * 0.5},
      {0.5, 0.0002, absolute},
      {0.5, 0.0001, 0.0002},
      {2.0, 0.0, absolute},
      {1e-6, 0.0, TRIM_FLOOR_AMP},
      {0.0, 0.0, absolute},
      {std::numeric_limits<double>::quiet_NaN(), 0.0, absolute},
      {std::numeric_limits<double>::infinity(), 0.0, absolute},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(trailing_threshold_amp(-70.0, c.peak, c.edge), c.expected) << c.peak;

  // A tail at 0.0002 (between the relative and the absolute threshold).
  AudioBuffer<double> take = block(100000, 1000, 2000);
  for (std::size_t i = 2001; i < 30000; ++i) take.at(0, i) = 0.0002;
  EXPECT_EQ(trim_audio_silence_span(take, -60.0, 44100.0, false, false, false).audio.frames(), 2000 + 22050 - 780);
  EXPECT_EQ(trim_audio_silence_span(take, -60.0, 44100.0, false, false, true).audio.frames(), 29999 + 22050 - 780);
}

TEST(AttackOnset, WalksBackToWhereTheAttackBegins) {
  std::vector<double> amp(100000, 0.0);
  EXPECT_EQ(attack_onset(amp, 0, 44100), 0);
  // A one-second linear ramp from true silence at frame 10000.
  for (std::size_t k = 0; k < 44100; ++k) amp[10000 + k] = 0.5 * static_cast<double>(k) / 44100.0;
  for (std::size_t i = 54100; i < amp.size(); ++i) amp[i] = 0.5;
  EXPECT_EQ(attack_onset(amp, 10089, 44100), 10002);
  // Through the trim: without the walk the cut follows the -60 dB crossing.
  AudioBuffer<double> take(1, amp.size());
  std::copy(amp.begin(), amp.end(), take.data());
  EXPECT_EQ(trim_audio_silence_span(take).head_offset, 10089 - 220);
  EXPECT_EQ(trim_audio_silence_span(take, -60.0, 44100.0, false, true).head_offset, 10002 - 220);

  // A steady floor before a hard attack: the onset stays at the attack.
  std::vector<double> floor(20000, 0.0004);
  for (std::size_t i = 10000; i < floor.size(); ++i) floor[i] = 0.5;
  EXPECT_EQ(attack_onset(floor, 10000, 44100), 10000);
}

TEST(TrimFixture, SilenceThenBurstFromSox) {
  const auto read = model::read_channel_first(std::string(QM_TEST_FIXTURES) + "/sampling/silence_burst_44k.wav");
  ASSERT_EQ(read.sample_rate, 44100);
  const AudioBuffer<double>& take = read.audio;
  std::int64_t first = -1, onset = -1, last = -1;
  for (std::size_t i = 0; i < take.frames(); ++i) {
    const double a = std::fabs(take.at(0, i));
    if (a > TRIM_FLOOR_AMP && onset < 0) onset = static_cast<std::int64_t>(i);
    if (a > 0.001 && first < 0) first = static_cast<std::int64_t>(i);
    if (a > 0.00031622776601683794) last = static_cast<std::int64_t>(i);
  }
  ASSERT_NEAR(first, 44101, 100);
  EXPECT_EQ(trim_audio_silence_span(take).head_offset, first - 220);
  // The walk back from the first loud frame meets true silence: the cut
  // follows the first frame above -96 dBFS.
  const auto span = trim_audio_silence_span(take, -60.0, 44100.0, false, true, true);
  EXPECT_EQ(span.head_offset, onset - 220);
  EXPECT_EQ(static_cast<std::int64_t>(span.audio.frames()),
            std::min<std::int64_t>(88200, last + 22050) - span.head_offset);
}

// ---- Ambience, DC offset, fade-out --------------------------------------------------

AudioBuffer<float> tone(std::size_t channels, std::size_t frames, float level, float offset = 0.0f) {
  AudioBuffer<float> a(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) a.at(c, i) = level * std::sin(0.05f * static_cast<float>(i)) + offset;
  return a;
}

TEST(Ambience, HeadCutFadeInAndKeptLength) {
  const AudioBuffer<float> amb = tone(2, 100000, 0.5f);
  // No head cut: no fade-in; still sounding at the end: faded out over 2400 frames.
  const auto whole = cut_ambience_take(amb, 0, 50000, 48000);
  EXPECT_EQ(whole.frames(), 100000u);
  EXPECT_EQ(whole.at(0, 1), amb.at(0, 1));
  EXPECT_EQ(whole.at(0, 99999), 0.0f);
  EXPECT_EQ(whole.at(1, 97600), amb.at(1, 97600));

  const auto cut = cut_ambience_take(amb, 1000, 50000, 48000);
  EXPECT_EQ(cut.frames(), 99000u);
  EXPECT_EQ(cut.at(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(cut.at(0, 95), amb.at(0, 1095));  // end of the 96-frame fade-in
  EXPECT_EQ(cut_ambience_take(amb, -5, 0, 48000).at(0, 1), amb.at(0, 1));

  // Past the end: zero frames, channel count kept.
  const auto gone = cut_ambience_take(amb, 200000, 50000, 48000);
  EXPECT_EQ(gone.channels(), 2u);
  EXPECT_EQ(gone.frames(), 0u);
}

TEST(Ambience, SilentTakeKeepsTheDryLengthUnfaded) {
  // A 0.0002 tone (below -70 dBFS) without offset.
  AudioBuffer<float> quiet = tone(1, 10000, 0.0002f);
  const auto kept = cut_ambience_take(quiet, 0, 4000, 48000);
  EXPECT_EQ(kept.frames(), 4000u);
  EXPECT_EQ(kept.at(0, 3999), quiet.at(0, 3999));  // no fade-out, nothing subtracted
}

TEST(Ambience, ReachesHalfASecondPastTheLastActiveFrame) {
  AudioBuffer<float> amb(1, 100000);
  for (std::size_t i = 0; i < 10000; ++i) amb.at(0, i) = 0.3f * std::sin(0.07f * static_cast<float>(i));
  const auto kept = cut_ambience_take(amb, 0, 5000, 48000);
  std::size_t last = 0;
  for (std::size_t i = 0; i < 10000; ++i)
    if (std::fabs(amb.at(0, i)) > 0.00031622776601683794f) last = i;
  EXPECT_EQ(kept.frames(), last + 1 + 24000);
  // The end has decayed below -70 dBFS: no fade-out, so nothing changed near the end.
  EXPECT_FLOAT_EQ(kept.at(0, 9000), amb.at(0, 9000) - static_cast<float>(estimate_dc_offset(amb)[0]) * 0.0f);
}

TEST(Ambience, DcOffsetOfTheSoxFixtureIsRemoved) {
  const auto read = model::read_channel_first(std::string(QM_TEST_FIXTURES) + "/sampling/dc_offset_stereo_48k.wav");
  AudioBuffer<float> amb(read.audio.channels(), read.audio.frames());
  std::copy(read.audio.data(), read.audio.data() + 2 * read.audio.frames(), amb.data());
  const std::vector<double> before = estimate_dc_offset(amb);
  EXPECT_NEAR(before[0], 0.01, 2e-4);
  EXPECT_NEAR(before[1], 0.0, 2e-4);
  const auto cut = cut_ambience_take(amb, 0, 48000, 48000);
  const std::vector<double> after = estimate_dc_offset(cut);
  EXPECT_NEAR(after[0], 0.0, 1e-4);
  EXPECT_NEAR(after[1], 0.0, 1e-4);
  // A tiny offset (5e-06) is left alone.
  AudioBuffer<float> small = tone(1, 48000, 0.0f, 0.000005f);
  EXPECT_EQ(cut_ambience_take(small, 0, 48000, 48000).at(0, 100), 0.000005f);
}

TEST(Ambience, MonoSpanBecomesOneRow) {
  std::vector<float> samples(5000, 0.1f);
  const auto out = cut_ambience_take(std::span<const float>(samples), 0, 5000, 48000);
  EXPECT_EQ(out.channels(), 1u);
  EXPECT_EQ(out.frames(), 5000u);
}

// A take's peak and RMS against the plain one-sample-at-a-time loops, to the
// bit: lengths around the four-sample steps, NaN (passed over) at the front,
// inside a step and in the tail, the loudest sample negative, infinity, and
// a take of nothing.
TEST(TakeLevels, PeakAndRmsGiveThePlainLoopsBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> rows = {
      {},
      {-0.0f},
      {0.25f, -0.75f, 0.5f},
      {nan, 0.1f, -0.2f, 0.3f, -0.9f},
      {0.1f, 0.2f, nan, 0.4f, 0.5f, 0.6f, 0.7f, -0.8f, nan},
      {1e-40f, -3.5f, 2.0f, inf, 0.0f},
  };
  auto plain = [](const AudioBuffer<float>& a) {
    double peak = 0.0, sum = 0.0;
    const std::size_t n = a.channels() * a.frames();
    for (std::size_t i = 0; i < n; ++i) {
      peak = std::max(peak, std::fabs(static_cast<double>(a.data()[i])));
      sum += static_cast<double>(a.data()[i]) * static_cast<double>(a.data()[i]);
    }
    return std::pair{peak, n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n))};
  };
  std::vector<AudioBuffer<float>> takes;
  for (const auto& r : rows) {
    AudioBuffer<float> a(1, r.size());
    std::copy(r.begin(), r.end(), a.data());
    takes.push_back(std::move(a));
  }
  AudioBuffer<float> long_stereo(2, 1001);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t f = 0; f < 1001; ++f)
      long_stereo.at(c, f) = static_cast<float>(0.9 * std::sin(0.37 * static_cast<double>(f * (c + 3))));
  long_stereo.at(1, 998) = nan;
  takes.push_back(std::move(long_stereo));
  for (const auto& a : takes) {
    const auto [peak, rms] = plain(a);
    const TakeLevels levels = take_levels(a);
    EXPECT_EQ(take_peak_amp(a), peak) << a.frames();
    EXPECT_EQ(levels.peak, peak) << a.frames();
    if (std::isnan(rms)) {
      EXPECT_TRUE(std::isnan(levels.rms) && std::isnan(take_rms_amp(a))) << a.frames();
    } else {
      EXPECT_EQ(levels.rms, rms) << a.frames();
      EXPECT_EQ(take_rms_amp(a), rms) << a.frames();
    }
  }
}

// The peak alone is gathered in several lanes at once: a lone loudest sample
// must be found wherever it falls among them and the leftovers after them,
// past a NaN that never counts.
TEST(TakeLevels, PeakFindsTheLoudestSampleAtEveryPosition) {
  const std::size_t frames = 37;
  for (std::size_t at = 0; at < frames; ++at) {
    AudioBuffer<float> a(1, frames, 0.25f);
    a.at(0, (at + 5) % frames) = std::numeric_limits<float>::quiet_NaN();
    a.at(0, at) = -0.875f;
    EXPECT_EQ(take_peak_amp(a), 0.875) << "peak at " << at;
  }
}

TEST(DcOffset, TheRunEstimatorGivesTheSameBitsAcrossLengths) {
  auto take = [](std::size_t channels, std::size_t frames, double offset) {
    AudioBuffer<float> a(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t f = 0; f < frames; ++f)
        a.at(c, f) =
            static_cast<float>(offset * static_cast<double>(c + 1) + 0.3 * std::sin(0.0137 * static_cast<double>(f)));
    return a;
  };
  DcOffsetEstimator estimator;
  // The kept window must follow a change of length (and of channels), and a
  // take longer than one window chunk sums chunk by chunk as the plain estimate.
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{2, 66150}, {2, 66150}, {1, 66150},
                                                                   {2, 7},     {2, 8},     {2, 1000},
                                                                   {3, 66150}, {2, 66150}, {1, DC_CHUNK_FRAMES + 1234}};
  double offset = 1e-4;
  for (const auto& [channels, frames] : shapes) {
    const AudioBuffer<float> a = take(channels, frames, offset);
    EXPECT_EQ(estimator(a), estimate_dc_offset(a)) << channels << "x" << frames;
    offset *= -1.7;
  }
  // Past the kept-window limit the plain estimate runs.
  const AudioBuffer<float> huge = take(1, DcOffsetEstimator::WINDOW_LIMIT_FRAMES + 1, 2e-3);
  EXPECT_EQ(estimator(huge), estimate_dc_offset(huge));
}

TEST(DcOffset, HannWeightedMean) {
  AudioBuffer<double> seven(2, 7, 1.0);
  EXPECT_EQ(estimate_dc_offset(seven), (std::vector<double>{0.0, 0.0}));
  // Eight frames: weights 0 at both ends, so the end values do not count.
  AudioBuffer<double> eight(1, 8, 0.25);
  eight.at(0, 0) = 100.0;
  eight.at(0, 7) = -100.0;
  EXPECT_NEAR(estimate_dc_offset(eight)[0], 0.25, 1e-12);
  // Weighted: w[n] = 0.5 - 0.5 cos(2 pi n / 7).
  AudioBuffer<double> ramp(1, 8);
  double num = 0.0, den = 0.0;
  for (std::size_t n = 0; n < 8; ++n) {
    ramp.at(0, n) = static_cast<double>(n);
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / 7.0);
    num += w * static_cast<double>(n);
    den += w;
  }
  EXPECT_NEAR(estimate_dc_offset(ramp)[0], num / den, 1e-12);
  const std::vector<double> flat(100, 0.5);
  EXPECT_EQ(estimate_dc_offset(std::span<const double>(flat)), std::vector<double>{0.0});
  // Longer than one accumulation chunk.
  AudioBuffer<float> long_take(1, 600000, 0.125f);
  EXPECT_NEAR(estimate_dc_offset(long_take)[0], 0.125, 1e-9);
}

using test::synth_like_take;
using test::tail_means;

// A low note's own cycles weigh into the Hann-weighted mean; taking that
// out of the whole take left the silent tail off zero (-74 dBFS for C1 held
// a second). After the removal every tail rests at zero, below -100 dBFS
// (or within the noise floor's own spread), and a take with no offset at
// all is left as it was rendered.
TEST(DcOffset, TheSilentTailRestsAtZeroAfterTheRemoval) {
  for (const test::LowNoteCase& c : test::low_note_cases()) {
    const AudioBuffer<float> take = c.take();
    const std::string what = c.what();
    // The fixture holds the fault: the weighted mean misses the offset by
    // more than the tail may keep.
    const std::vector<double> weighted = estimate_dc_offset(take);
    EXPECT_GT(std::fabs(weighted[0] - c.dc[0]), 1e-5) << what;

    const std::vector<double> dc = offsets_to_remove(take_dc_offset(take));
    const AudioBuffer<float> cut = cut_take_part(take, 0, take.frames(), dc, {}).audio;
    for (const double mean : tail_means(cut, 11025)) EXPECT_LT(std::fabs(mean), 1e-5) << what;
    if (c.no_offset()) {
      EXPECT_TRUE(dc.empty()) << what;
      EXPECT_TRUE(std::equal(cut.data(), cut.data() + cut.channels() * cut.frames(), take.data())) << what;
    }
  }
}

// Where the weighted mean is already the take's offset (a high note, or a
// take with no quiet end to measure) it stands to the bit, and the note's
// body comes out as the weighted rule makes it.
TEST(DcOffset, TheWeightedMeanStandsWhereItIsRight) {
  const AudioBuffer<float> high = synth_like_take(96, 0.5, 1.5, {0.01, -0.004});
  EXPECT_EQ(take_dc_offset(high), estimate_dc_offset(high));
  // Still sounding at its last frame: no rest to measure.
  const AudioBuffer<float> ringing = synth_like_take(24, 1.0, 1.0, {0.01});
  EXPECT_EQ(take_dc_offset(ringing), estimate_dc_offset(ringing));
  // A constant offset with nothing on it.
  const AudioBuffer<float> flat(2, 5000, 2e-5f);
  EXPECT_EQ(take_dc_offset(flat), estimate_dc_offset(flat));
  // Fewer quiet frames at the end than a rest needs.
  AudioBuffer<float> short_rest = synth_like_take(24, 1.0, 1.0, {0.01});
  const AudioBuffer<float> padded = [&] {
    AudioBuffer<float> a(1, short_rest.frames() + REST_MIN_FRAMES - 1, 0.01f);
    std::copy(short_rest.channel(0).begin(), short_rest.channel(0).end(), a.channel(0).begin());
    return a;
  }();
  EXPECT_EQ(take_dc_offset(padded), estimate_dc_offset(padded));
}

TEST(FadeOut, LinearRampToSilence) {
  AudioBuffer<double> a(2, 10, 1.0);
  const auto faded = apply_fade_out(a, 0.05, 100);  // 5 frames
  const double expected[] = {1, 1, 1, 1, 1, 1.0, 0.75, 0.5, 0.25, 0.0};
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_DOUBLE_EQ(faded.at(0, i), expected[i]) << i;
    EXPECT_DOUBLE_EQ(faded.at(1, i), expected[i]) << i;
  }
  EXPECT_EQ(a.at(0, 9), 1.0);
  const auto all = apply_fade_out(a, 10.0, 100);
  EXPECT_DOUBLE_EQ(all.at(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(all.at(0, 9), 0.0);
  EXPECT_DOUBLE_EQ(all.at(0, 3), 6.0 / 9.0);
  EXPECT_EQ(apply_fade_out(a, 0.0, 100).at(0, 9), 1.0);
  EXPECT_EQ(apply_fade_out(a, 0.01, 100).at(0, 9), 1.0);  // one frame: ramp [1.0]
  EXPECT_EQ(apply_fade_out(AudioBuffer<double>(2, 0), 0.05, 100).frames(), 0u);
}

}  // namespace
}  // namespace qm::sampling
