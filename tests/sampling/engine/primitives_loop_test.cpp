#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.hpp"
#include "sampling/engine/sampling_prims_loop.hpp"

namespace qm::sampling {
namespace {

using analysis::ArrayView;

// An engine that records what it was asked and answers `answer`.
struct RecordingEngine {
  Json options;
  double sample_rate = 0.0;
  std::vector<std::size_t> shape;
  // Negative until the crossfade hook runs, so a call that never came can't pass for a loop at
  // frame 0.
  std::int64_t loop_start = -1, loop_end = -1;
  // `loop_start` is a floating-point number here and `loop_end` an integer; the primitive must
  // turn both into frame numbers.
  Json answer = Json{{"success", true}, {"loop_start", 41000.0}, {"loop_end", 80999}, {"warnings", Json::array()}};
  LoopEngine engine() {
    LoopEngine e;
    // Both hooks capture `this`, so the recorder must stay alive and in place while the engine is
    // used. `answer` is read at call time, which lets a test change it between calls.
    e.find_best_loop = [this](const ArrayView& audio, double sr, const Json& opts) {
      shape = audio.shape;
      sample_rate = sr;
      options = opts;
      return answer;
    };
    e.apply_loop_crossfade = [this](const ArrayView& audio, std::int64_t start, std::int64_t end, const Json& opts) {
      loop_start = start;
      loop_end = end;
      options = opts;
      return analysis::RestoredArray{{}, audio.shape};
    };
    return e;
  }
};

// Percentages become frames by rounding, with ties going to the even number: 1001 frames at 85 %
// is 850.85, so 851; 5 at 50 % is 2.5, so 2; 7 at 50 % is 3.5, so 4. Rounding halves up would give
// 3 for the 5-frame case, and truncating would give 3 for the 7-frame one.
TEST(AutoFindLoop, WindowInFramesHalvesToEven) {
  const struct {
    std::size_t frames;
    double start_pct, end_pct;
    std::int64_t start, end;
  } cases[] = {{100000, 40, 85, 40000, 85000}, {1001, 40, 85, 400, 851}, {5, 50, 50, 2, 2}, {7, 50, 50, 4, 4}};
  for (const auto& c : cases) {
    RecordingEngine rec;
    const std::vector<float> mono(c.frames, 0.1f);
    const auto loop = auto_find_loop(rec.engine(), ArrayView::vector(std::span<const float>(mono)), 48000, c.start_pct,
                                     c.end_pct, 20);
    EXPECT_EQ(loop, (std::pair<std::int64_t, std::int64_t>{41000, 80999}));
    EXPECT_EQ(rec.options["search_mode"], "manual");
    EXPECT_EQ(rec.options["search_start_sample"], c.start) << c.frames;
    EXPECT_EQ(rec.options["search_end_sample"], c.end) << c.frames;
    EXPECT_EQ(rec.options["search_start_pct"], c.start_pct);
    EXPECT_EQ(rec.options["min_length_pct"], 20);
    EXPECT_EQ(rec.sample_rate, 48000.0);
  }
}

// The long side must count as frames in either layout: 40 % of 100000 is 40000, while reading the
// side of 2 as frames would give a window of a frame or two. No percentages are passed, so this
// also pins the default start.
TEST(AutoFindLoop, ChannelFirstAndFramesFirstGiveTheSameWindow) {
  std::vector<float> data(2 * 100000, 0.1f);
  RecordingEngine a, b;
  auto_find_loop(a.engine(), ArrayView::matrix(data.data(), 2, 100000));
  auto_find_loop(b.engine(), ArrayView::matrix(data.data(), 100000, 2));
  EXPECT_EQ(a.options["search_start_sample"], 40000);
  EXPECT_EQ(a.options, b.options);
  EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 100000}));  // passed on as it came
}

TEST(AutoFindLoop, FailuresCarryTheFirstWarning) {
  std::vector<float> data(1000, 0.1f);
  RecordingEngine rec;
  rec.answer = Json{{"success", false},
                    {"loop_start", nullptr},
                    {"loop_end", nullptr},
                    {"warnings", Json::array({"No stable sustain area exists.", "second"})}};
  try {
    auto_find_loop(rec.engine(), ArrayView::vector(std::span<const float>(data)));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No stable sustain area exists.");
  }
  // With no warnings in the answer there is nothing to quote, so a fixed message takes their
  // place.
  rec.answer = Json{{"success", false}};
  try {
    auto_find_loop(rec.engine(), ArrayView::vector(std::span<const float>(data)));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No loop found");
  }
  const float cube[8] = {};
  ArrayView three{cube, analysis::SampleType::Float32, {2, 2, 2}, {}};
  EXPECT_THROW(auto_find_loop(rec.engine(), three), ValueError);
}

TEST(AutoFindLoop, RealEngineRefusesSilenceAndLoopsATone) {
  const std::vector<float> silent(100000, 0.0f);
  try {
    auto_find_loop(ArrayView::vector(std::span<const float>(silent)), 44100);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Audio is silent or too short to loop.");
  }
  // Two seconds of 220 Hz, stored channel after channel: the first 88200 values are the left
  // channel, the rest the right.
  std::vector<float> tone(2 * 88200);
  for (std::size_t i = 0; i < 88200; ++i)
    tone[i] = tone[88200 + i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / 44100.0));
  const auto [start, end] = auto_find_loop(ArrayView::matrix(tone.data(), 2, 88200), 44100);
  // The default window of 40 % to 85 % of 88200 frames is 35280 to 74970, and the default minimum
  // length of 20 % is 17640 frames. Each bound allows one frame of slack.
  EXPECT_GE(start, 35280 - 1);
  EXPECT_LE(end, 74970 + 1);
  EXPECT_GE(end - start, 88200 / 5 - 1);
}

TEST(LoopCrossfade, PassesThePercentageAndStyleByName) {
  RecordingEngine rec;
  std::vector<float> data(2 * 50000, 0.1f);
  const auto out = apply_loop_crossfade(rec.engine(), ArrayView::matrix(data.data(), 2, 50000), 10000, 30000);
  EXPECT_EQ(rec.loop_start, 10000);
  EXPECT_EQ(rec.loop_end, 30000);
  // Compares the whole options object, so an added, missing or renamed option fails as well as a
  // changed default.
  EXPECT_EQ(rec.options, (Json{{"xfade_pct", 20},
                               {"sample_rate", 44100.0},
                               {"curve_type", "Equal Power"},
                               {"curve_amount", 1.0},
                               {"filter_active", false},
                               {"filter_frequency", 20000.0}}));
  EXPECT_EQ(out.shape, (std::vector<std::size_t>{2, 50000}));
}

TEST(LoopCrossfade, RealEngineBlendsTheSeamAndKeepsUnusableLoops) {
  // On a ramp no two frames share a value, so material mixed in from another position shows up as
  // a difference.
  std::vector<float> ramp(40000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 40000.0f;
  const auto view = ArrayView::vector(std::span<const float>(ramp));
  // The loop is 20000 frames long and the default crossfade takes 20 % of it, 4000 frames, so
  // frame 29000 lies within the blend that ends at 30000.
  const auto faded = apply_loop_crossfade(view, 10000, 30000);
  ASSERT_EQ(faded.samples.size(), ramp.size());
  EXPECT_EQ(faded.samples[5000], ramp[5000]);              // before the crossfade
  EXPECT_NE(faded.samples[29000], ramp[29000]);            // inside the last 20 % of the loop
  const auto same = apply_loop_crossfade(view, 100, 103);  // 3 frames: unchanged
  EXPECT_EQ(same.samples, ramp);
}

// The default target is -0.1 dB, or 10^(-0.1/20) = 0.98855. The peak is taken over all channels,
// so a peak of 0.5 gives one gain of 1.9771, which also scales the 0.25 and keeps the balance
// between channels.
TEST(Normalize, ScalesThePeakToTheTarget) {
  AudioBuffer<double> a(2, 3);
  a.at(0, 0) = 0.5;
  a.at(1, 2) = -0.5;
  a.at(1, 1) = 0.25;
  const auto out = normalize_audio(a);
  EXPECT_DOUBLE_EQ(out.at(0, 0), 0.9885530946569389);
  EXPECT_DOUBLE_EQ(out.at(1, 2), -0.9885530946569389);
  EXPECT_DOUBLE_EQ(out.at(1, 1), 0.25 * 1.9771061893138777);
  EXPECT_DOUBLE_EQ(normalize_audio(a, 0.0).at(1, 2), -1.0);
  EXPECT_DOUBLE_EQ(normalize_audio(a, 6.0).at(0, 0), std::pow(10.0, 0.3));  // nothing limits it
  // The input buffer is left as it was; the result is a separate one.
  EXPECT_EQ(a.at(0, 0), 0.5);
  AudioBuffer<float> f(1, 2);
  f.at(0, 0) = -0.5f;
  EXPECT_EQ(normalize_audio(f).at(0, 0), static_cast<float>(-0.9885530946569389));
}

TEST(Normalize, SilenceNanAndEmptyBuffers) {
  const AudioBuffer<double> zeros(2, 100);
  // A peak of zero allows no gain, so silence comes back as zeros rather than as the result of a
  // division by zero.
  const auto same = normalize_audio(zeros);
  EXPECT_EQ(same.at(1, 99), 0.0);
  AudioBuffer<double> nan(1, 3, 0.25);
  nan.at(0, 1) = std::numeric_limits<double>::quiet_NaN();
  // One NaN leaves the other samples unscaled: 0.25 stays 0.25.
  EXPECT_EQ(normalize_audio(nan).at(0, 0), 0.25);
  EXPECT_THROW(normalize_audio(AudioBuffer<double>(2, 0)), ValueError);
  model::SampleArray<float> flat{{4}, {0.0f, 0.1f, -0.2f, 0.0f}};
  // The peak is the magnitude, here 0.2 from a negative sample, so the sign survives the scaling.
  EXPECT_FLOAT_EQ(normalize_audio(flat).data[2], -0.9885530946569389f);
}

}  // namespace
}  // namespace qm::sampling
