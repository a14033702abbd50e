// Partial tracking, the tuning segment and fine-tune measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_partials.hpp"
#include "model/audio_io.hpp"
#include "../pitch_support.hpp"

namespace qm::analysis {
namespace {

using testing::midi_hz;
using testing::ScratchDir;
using testing::sox_tone;

// A record without a "reason" key yields "<success>", so an unexpected success shows up as
// readable text in a failed comparison instead of throwing.
std::string reason(const Json& r) { return r.value("reason", std::string("<success>")); }

// Equal harmonics 1..count of f0; `sharp` moves one of them by cents.
std::vector<double> harmonics(std::size_t n, double f0, double rate, int count, int sharp_k = 0,
                              double sharp_cents = 0.0) {
  std::vector<double> out(n, 0.0);
  for (int k = 1; k <= count; ++k) {
    // k starts at 1, so the default sharp_k of 0 matches no partial and the series stays exact.
    // With f0 = 220, sharp_k = 5 and 30 cents, partial 5 moves from 1100 Hz to about 1119.2 Hz
    // while the others stay put.
    const double f = k * f0 * (k == sharp_k ? std::exp2(sharp_cents / 1200.0) : 1.0);
    for (std::size_t i = 0; i < n; ++i)
      out[i] += 0.1 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate);
  }
  return out;
}

TEST(PitchPartials, SizesAndWindow) {
  // Results never drop below 2, even for 0 and NaN. Exact powers stay as they are, and anything
  // above one goes to the next: 1024 stays 1024, 1025 gives 2048.
  const std::vector<std::pair<double, std::int64_t>> sizes = {
      {0, 2}, {1.5, 2}, {2, 2}, {2.5, 4}, {4, 4}, {4.5, 8}, {1024, 1024}, {1025, 2048}, {std::nan(""), 2}};
  for (auto [v, p] : sizes) EXPECT_EQ(pow2_at_least(v), p) << v;
  EXPECT_TRUE(blackman_harris(0).empty());
  ASSERT_EQ(blackman_harris(1).size(), 1u);
  // A one-sample window takes the edge value, not the peak of 1.0. The edge is the alternating sum
  // of the four Blackman-Harris coefficients: 0.35875 - 0.48829 + 0.14128 - 0.01168 = 0.00006.
  EXPECT_NEAR(blackman_harris(1)[0], 6.0e-05, 1e-9);
  const std::vector<double> five = blackman_harris(5);
  // These values pin the symmetric form, where both ends are edges and the middle sample is the
  // peak. A quarter of the way in, the first and third cosine terms vanish, leaving 0.35875 -
  // 0.14128 = 0.21747.
  const std::vector<double> expected = {6.0e-05, 0.21747, 1.0, 0.21747, 6.0e-05};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(five[i], expected[i], 1e-5) << i;
  EXPECT_EQ(five[0], five[4]);
}

TEST(PitchPartials, StiffStringFit) {
  // Partial k of a stiff string lies at k * f0 * sqrt(1 + B * k^2), so higher partials run
  // progressively sharp. The data are exact, which means the uneven weights in w8 must not shift
  // the fitted result.
  auto model = [](double f0, double b, int kmax) {
    std::vector<double> ks, fs;
    for (int k = 1; k <= kmax; ++k) {
      ks.push_back(k);
      fs.push_back(k * f0 * std::sqrt(1.0 + b * k * k));
    }
    return std::make_pair(ks, fs);
  };
  const std::vector<double> w8 = {1, 2, 3, 1, 0.5, 2, 1, 1};
  auto [ks, fs] = model(100.0, 0.0004, 8);
  StiffStringFit fit = fit_stiff_string(ks, fs, w8);
  // f1 is the frequency of the first partial, stiffness included, and not f0 itself: about 100.02
  // Hz here for an f0 of 100.
  EXPECT_NEAR(fit.f1, 100.0 * std::sqrt(1.0004), 1e-9);
  EXPECT_NEAR(fit.inharm, 0.0004, 1e-12);
  auto [ks2, fs2] = model(100.0, 0.02, 8);
  fit = fit_stiff_string(ks2, fs2, w8);
  // A true B of 0.02 is cut to the upper limit of 0.01. f0 stays at 100, so f1 becomes 100 *
  // sqrt(1.01), about 100.5.
  EXPECT_EQ(fit.inharm, 0.01);
  EXPECT_NEAR(fit.f1, 100.0 * std::sqrt(1.01), 1e-9) << "the clamp changes B, not f0";
  // Three partials: the weighted mean of f_k / k.
  using V = std::vector<double>;
  // The ratios f_k / k are 100, 101 and 102, and the weights 1, 1, 2 make the mean 101.25. They do
  // rise as a stiff string's would, yet three partials still report an inharmonicity of exactly 0.
  fit = fit_stiff_string(V{1, 2, 3}, V{100, 202, 306}, V{1, 1, 2});
  EXPECT_NEAR(fit.f1, (100 + 101 + 2 * 102) / 4.0, 1e-12);
  EXPECT_EQ(fit.inharm, 0.0);
  // Partials falling flat: no negative B, the mean again.
  fit = fit_stiff_string(V{1, 2, 3, 4}, V{100, 199, 297, 394}, V{1, 1, 1, 1});
  EXPECT_NEAR(fit.f1, (100 + 99.5 + 99 + 98.5) / 4.0, 1e-12);
  EXPECT_EQ(fit.inharm, 0.0);
}

TEST(PitchPartials, FramePartials) {
  const int rate = 44100;
  const std::size_t n = 4096;
  const std::vector<double> window = blackman_harris(n);
  // An empty result, not a record with zero partials, is how a frame reports that it has nothing
  // usable.
  EXPECT_FALSE(frame_partials(std::vector<double>(n, 0.0), rate, 440.0, window));
  // At 44100 Hz the limit is 0.45 * 44100 = 19845 Hz, so a 20 kHz tone is refused although it lies
  // below Nyquist.
  EXPECT_FALSE(frame_partials(testing::sine(n, 20000.0, rate), rate, 20000.0, window)) << "above 0.45 of the rate";

  const auto pure = frame_partials(testing::sine(n, 440.0, rate), rate, 440.0, window);
  ASSERT_TRUE(pure);
  EXPECT_EQ(pure->n_part, 1u);
  EXPECT_EQ(pure->inharm, 0.0);
  EXPECT_NEAR(pure->f1, 440.0, 0.05);
  // A lone partial 1 was enough above, but a lone partial 2 is not: 880 Hz on its own must not
  // pass as evidence for a 440 Hz note.
  EXPECT_FALSE(frame_partials(testing::sine(n, 880.0, rate), rate, 440.0, window)) << "only partial 2";

  // Partial 5 is 30 cents sharp: found inside the 45-cent band, then left
  // out of the final fit.
  const auto sharp = frame_partials(harmonics(n, 220.0, rate, 8, 5, 30.0), rate, 220.0, window);
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->n_part, 7u);
  EXPECT_NEAR(sharp->f1, 220.0, 0.05);
  const auto clean = frame_partials(harmonics(n, 220.0, rate, 8), rate, 220.0, window);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->n_part, 8u);
  // All partials have equal amplitude, so dropping one of eight should lower the frame's weight to
  // 7/8. The rejected partial must therefore leave the weight as well as the count.
  EXPECT_NEAR(sharp->weight, clean->weight * 7.0 / 8.0, clean->weight * 0.02);
}

TEST(PitchSegment, LoopWholeAndSustain) {
  const double rate = 48000.0;
  const std::vector<double> tone = testing::sine(48000, 440.0, rate);
  // A loop under 5 ms is ignored; from 240 samples it is used and repeated.
  EXPECT_EQ(analysis_segment(tone, rate, std::make_pair(std::int64_t{1000}, std::int64_t{1239}), 4096).source,
            "sustain");
  // The loop end is exclusive: 1000 to 1240 is 240 samples, exactly 5 ms at 48 kHz, while 1239
  // leaves 239 and falls back to the sustain.
  const AnalysisSegment loop =
      analysis_segment(tone, rate, std::make_pair(std::int64_t{1000}, std::int64_t{1240}), 4096);
  EXPECT_EQ(loop.source, "loop");
  // Whole copies of the loop are added until three times min_len is covered: 3 * 4096 = 12288
  // samples need 51.2 loops, hence 52.
  EXPECT_EQ(loop.samples.size(), 240u * 52u);
  EXPECT_EQ(loop.samples[240], tone[1000]);
  struct Repeat {
    std::int64_t loop_len, min_len;
    std::size_t out;
  };
  // The same rule at its edges. A loop of 12288 already equals 3 * 4096 and is used once, one of
  // 12287 is a sample short and is doubled to 24574, and 1000 samples against 3 * 8192 = 24576
  // need 25 copies.
  for (const Repeat& r : std::vector<Repeat>{{1000, 8192, 25000}, {12288, 4096, 12288}, {12287, 4096, 24574}}) {
    const std::vector<double> long_tone = testing::sine(30000, 440.0, rate);
    EXPECT_EQ(analysis_segment(long_tone, rate, std::make_pair(std::int64_t{0}, r.loop_len), r.min_len).samples.size(),
              r.out)
        << r.loop_len;
  }
  EXPECT_EQ(analysis_segment(std::vector<double>(64, 0.0), 11025.0, std::make_pair(std::int64_t{0}, std::int64_t{64}),
                             2048)
                .source,
            "loop")
      << "the loop minimum is 64 samples at 11025 Hz";

  // 1440 samples are 30 ms at 48 kHz. Anything shorter is returned uncut as "whole", even though
  // it is far below the min_len of 8192.
  const AnalysisSegment whole = analysis_segment(std::vector<double>(1439, 0.1), rate, std::nullopt, 8192);
  EXPECT_EQ(whole.source, "whole");
  EXPECT_EQ(whole.samples.size(), 1439u);
  EXPECT_EQ(analysis_segment(std::vector<double>(1440, 0.1), rate, std::nullopt, 8192).source, "sustain");
}

TEST(PitchSegment, SustainFollowsTheEnvelope) {
  // 1 s at 48 kHz, 100 windows of 480: onset in window 1, peak in window 3.
  auto shaped = [](int last_loud) {
    std::vector<double> x(48000, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const std::size_t w = i / 480;
      double level = w == 0 ? 0.0 : (w == 3 ? 1.0 : (static_cast<int>(w) <= last_loud ? 0.5 : 0.01));
      // Alternating signs give each window a zero mean and an RMS equal to its level, so the
      // envelope is known exactly.
      x[i] = level * (i % 2 ? 1.0 : -1.0);
    }
    return x;
  };
  const AnalysisSegment full = analysis_segment(shaped(99), 48000.0, std::nullopt, 8192);
  EXPECT_EQ(full.source, "sustain");
  EXPECT_EQ(full.samples.size(), 43680u);  // windows 9 to 99
  const AnalysisSegment shorter = analysis_segment(shaped(19), 48000.0, std::nullopt, 8192);
  // Windows 9 to 19 would hold only 11 * 480 = 5280 samples, under the 8192 asked for, so the
  // segment starts at the peak instead: 17 * 480 = 8160. That is still below min_len, so callers
  // cannot rely on getting that many samples.
  EXPECT_EQ(shorter.samples.size(), 8160u);  // too short after the attack: windows 3 to 19
  // A long sustain is cut to 3 s.
  std::vector<double> long_tone = testing::sine(48000 * 5, 440.0, 48000.0);
  for (std::size_t i = 0; i < 480; ++i) long_tone[i] *= 1.8;  // the loudest window first
  EXPECT_EQ(analysis_segment(long_tone, 48000.0, std::nullopt, 8192).samples.size(), 144000u);
}

TEST(PitchFineTune, MeasuresKnownOffsetsOfSoxTones) {
  ScratchDir dir;
  struct Case {
    const char* kind;
    int root;
    double cents;
    int rate;
  };
  // The cases cover both signs of detune, offsets up to 45 cents and rates from 22050 to 96000 Hz.
  // None may ask for review, so a large but steady offset is no reason for one.
  const std::vector<Case> cases = {
      {"sawtooth", 57, 5, 44100},   {"sawtooth", 60, -5, 48000}, {"pluck", 52, 20, 44100},
      {"sawtooth", 69, -20, 96000}, {"square", 45, 45, 48000},   {"sawtooth", 64, -45, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {:+} cents at {} Hz", c.kind, c.root, c.cents, c.rate));
    const auto path = sox_tone(dir.path() / "tone.wav", c.kind, midi_hz(c.root + c.cents / 100.0), 1.5, c.rate);
    auto [audio, rate] = model::load_audio_as_channel_first(path);
    const Json r = measure_fine_tune(audio, rate, c.root);
    ASSERT_TRUE(r.at("success").get<bool>()) << r.dump();
    EXPECT_NEAR(r["detuneCents"].get<double>(), c.cents, 2.0);
    // fineTune is the correction, not the error, so its sign is opposite: a tone 5 cents sharp
    // gets -5. nearbyint sends halves to the even integer in the default rounding mode, so 2.5
    // becomes 2.
    EXPECT_EQ(r["fineTune"], -static_cast<int>(std::nearbyint(r["detuneCents"].get<double>())));
    EXPECT_FALSE(r["needsReview"].get<bool>());
    EXPECT_EQ(r["report"]["analysisSource"], "sustain");
  }
}

TEST(PitchFineTune, RecordShapeLoopAndVibrato) {
  const double rate = 48000.0;
  const std::vector<double> tone = testing::saw(48000, midi_hz(69.1), rate);
  FineTuneOptions loop;
  loop.start = 4000;
  loop.loop_start = 14000;
  loop.loop_end = 38000;
  const Json r = measure_fine_tune(tone, 48000, 69.0, loop);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  std::vector<std::string> keys;
  // The report's keys are compared in iteration order, so adding, renaming or reordering a field
  // breaks this test.
  for (auto it = r["report"].begin(); it != r["report"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"analysisSource", "frameLength", "framesAnalysed", "framesUsed",
                                            "expectedHz", "spreadCents", "vibrato", "inharmonicity", "partials",
                                            "yinChecked", "yinAgree"}));
  EXPECT_EQ(r["report"]["analysisSource"], "loop");
  EXPECT_EQ(r["report"]["frameLength"], 4096);
  // expectedHz is the pitch of the root key, not of the tone, which is 10 cents higher.
  EXPECT_EQ(r["report"]["expectedHz"], 440.0);
  EXPECT_NEAR(r["detuneCents"].get<double>(), 10.0, 1.0);
  EXPECT_EQ(r["fineTune"], -10);
  EXPECT_NEAR(r["pitchHz"].get<double>(), midi_hz(69.1), 0.3);
  // A 440 Hz reference of 442 Hz moves the expectation, not the tone.
  FineTuneOptions a442;
  // With A4 at 442 Hz the expected pitch rises by about 7.85 cents, so the same tone reads only
  // about 2.15 cents sharp.
  a442.a4_hz = 442.0;
  EXPECT_NEAR(measure_fine_tune(tone, 48000, 69.0, a442)["detuneCents"].get<double>(),
              10.0 - 1200.0 * std::log2(442.0 / 440.0), 1.0);

  const std::vector<double> wobble = testing::vibrato_saw(96000, 440.0, rate, 40.0, 5.0);
  const Json v = measure_fine_tune(wobble, 48000, 69.0);
  ASSERT_TRUE(v["success"].get<bool>()) << v.dump();
  // Vibrato flags the result for review but does not refuse it, and the detune must still land
  // near the centre pitch, within a wider tolerance of 10 cents.
  EXPECT_TRUE(v["needsReview"].get<bool>());
  EXPECT_TRUE(v["report"]["vibrato"].get<bool>());
  EXPECT_NEAR(v["detuneCents"].get<double>(), 0.0, 10.0);
}

TEST(PitchFineTune, Refusals) {
  const std::vector<double> tone = testing::saw(48000, 440.0, 48000.0);
  struct Case {
    const char* what;
    std::vector<double> signal;
    std::optional<double> root;
    FineTuneOptions options;
    const char* reason;
  };
  // The end is exclusive, so 1000 to 2023 holds 1023 samples, one below the minimum of 1024 that
  // the exact case further down meets.
  FineTuneOptions short_range;
  short_range.start = 1000;
  short_range.end = 2023;
  FineTuneOptions late_start;
  late_start.start = 60000;
  // Each row must pass the checks ahead of the one it names. The root key 127 row has 1500
  // samples, enough for the length test, and so reaches the test for sustained audio. A constant
  // offset counts as silence because it holds no oscillation.
  const std::vector<Case> cases = {
      {"no root key", tone, std::nullopt, {}, "Region has no root key"},
      {"root key 128", tone, 128.0, {}, "Region has no root key"},
      {"root key -1", tone, -1.0, {}, "Region has no root key"},
      {"1023 samples", tone, 69.0, short_range, "Sample too short to measure tuning"},
      {"start beyond the end", tone, 69.0, late_start, "Sample too short to measure tuning"},
      {"pure offset", std::vector<double>(48000, 0.3), 69.0, {}, "Sample is completely silent"},
      {"root key 10", tone, 10.0, {}, "Root key is outside the measurable range for this sample rate"},
      {"root key 127 at 48 kHz passes the range test",
       testing::saw(1500, 12543.85, 48000.0),
       127.0,
       {},
       "Not enough sustained audio to measure tuning"},
      {"noise", testing::noise(48000), 69.0, {}, "No stable pitch found — unpitched, noisy or polyphonic sample"},
      {"78 cents sharp",
       testing::saw(48000, midi_hz(69.78), 48000.0),
       69.0,
       {},
       "Pitch is +78 cents from the root key — check the root key first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reason(measure_fine_tune(c.signal, 48000, c.root, c.options)), c.reason);
  }
  FineTuneOptions exact;
  exact.end = 1024;
  // This shows only that 1024 samples pass the length test; the measurement may still succeed or
  // be refused for another reason.
  EXPECT_NE(reason(measure_fine_tune(tone, 48000, 69.0, exact)), "Sample too short to measure tuning");
  // 60.7 is measured as root key 60.
  const Json c4 = measure_fine_tune(testing::saw(48000, midi_hz(60), 48000.0), 48000, 60.7);
  // The fraction is dropped, not rounded: rounding 60.7 would give 61 and put this C4 tone a
  // semitone flat.
  EXPECT_EQ(c4["rootKey"], 60);
  std::vector<double> poisoned = tone;
  poisoned[30000] = std::nan("");
  // One NaN among 48000 samples must end in an ordinary failure record. The reason is left open on
  // purpose, as only the refusal matters here.
  EXPECT_FALSE(measure_fine_tune(poisoned, 48000, 69.0)["success"].get<bool>());
}

}  // namespace
}  // namespace qm::analysis

namespace qm::analysis {
namespace {

TEST(PitchFineTune, YinHearingAnotherNoteNamesIt) {
  // Quiet harmonics of C4 carry the spectral track; a loud C#4 sine is what
  // YIN hears.
  const double rate = 48000.0;
  std::vector<double> x(72000, 0.0);
  for (int k = 1; k <= 8; ++k) {
    const std::vector<double> h = testing::sine(x.size(), k * midi_hz(60), rate, 0.03);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += h[i];
  }
  // At 0.8 against 0.03 per harmonic, the sine dominates the waveform that YIN reads. It lies a
  // full semitone above C4, so the partials of C4 can still be tracked separately.
  const std::vector<double> loud = testing::sine(x.size(), midi_hz(61), rate, 0.8);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += loud[i];
  const Json r = measure_fine_tune(x, 48000, 60.0);
  ASSERT_FALSE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(r["reason"], "Sounds like C#4, but the root key is C4 — fix the root key first (Detect Root Key)");
  EXPECT_EQ(r["report"]["heardNote"], "C#4");
  // Fewer than half of the checked frames agree with the root key. Doubling the count avoids
  // integer division: 3 of 7 gives 6 < 7, whereas 3 < 7 / 2 would be false.
  EXPECT_LT(r["report"]["yinAgree"].get<int>() * 2, r["report"]["yinChecked"].get<int>());
}

TEST(PitchLogLines, SuccessLinesCarryTheMeasuredFigures) {
  ::testing::internal::CaptureStdout();
  const Json tune = measure_fine_tune(testing::saw(48000, midi_hz(69.0317), 48000.0), 48000, 69.0);
  // Capture ends before the first assertion, so an early exit from the test cannot leave stdout
  // redirected.
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tune["success"].get<bool>());
  const std::string expected_head =
      fmt::format("[FINE TUNE] root=A4 detune={:+.2f}c src=sustain frames=", tune["detuneCents"].get<double>());
  // rfind with position 0 is a prefix test. The expected head is built from the returned record,
  // so the logged detune must match it to two decimals, sign included.
  EXPECT_EQ(line.rfind(expected_head, 0), 0u) << line;
  EXPECT_NE(line.find(" B="), std::string::npos) << line;
}

}  // namespace
}  // namespace qm::analysis
