#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.hpp"
#include "model/audio_convert.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/engine/stretch_pitch.hpp"

namespace qm::sampling {
namespace {

constexpr double PI = std::numbers::pi;

AudioBuffer<double> sine(std::size_t channels, std::size_t frames, double hz, double sr, double level = 0.5) {
  AudioBuffer<double> a(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) a.at(c, i) = level * std::sin(2.0 * PI * hz * static_cast<double>(i) / sr);
  return a;
}

TEST(DetectPitch, KnownTonesTable) {
  const struct {
    double hz, sr;
    std::size_t frames;
    std::optional<double> note;
  } cases[] = {
      {440.0, 44100, 88200, 69.04},        // lag 100 -> 441 Hz, no interpolation
      {261.6256, 44100, 88200, 59.96},     // lag 169
      {440.0, 48000, 96000, 69.01},        // lag 109.09 -> 109: 440.37 Hz
      {30.0, 44100, 88200, std::nullopt},  // period beyond the longest lag
      {440.0, 44100, 1365, 69.04},         // window of 1024 frames from frame 341
      {440.0, 44100, 1364, std::nullopt},  // window of 1023 frames
      {220.0, 1000, 4000, std::nullopt},   // above the rate's own band: no peak
  };
  for (const auto& c : cases) {
    const auto got = detect_pitch(sine(1, c.frames, c.hz, c.sr), static_cast<std::int64_t>(c.sr));
    SCOPED_TRACE(c.hz);
    SCOPED_TRACE(c.frames);
    ASSERT_EQ(got.has_value(), c.note.has_value());
    if (c.note) {
      EXPECT_DOUBLE_EQ(*got, *c.note);
    }
  }
}

TEST(DetectPitch, SilenceDcAndLowRates) {
  EXPECT_FALSE(detect_pitch(AudioBuffer<double>(1, 44100)).has_value());
  EXPECT_FALSE(detect_pitch(AudioBuffer<double>(2, 44100, 0.3)).has_value());
  // Below 1024 Hz no window is long enough; at 1500 Hz the search starts at
  // lag 1 and finds a 100 Hz tone (lag 15).
  EXPECT_FALSE(detect_pitch(sine(1, 8000, 100.0, 1000.0), 1000).has_value());
  const auto low = detect_pitch(sine(1, 8000, 100.0, 1500.0), 1500);
  ASSERT_TRUE(low.has_value());
  EXPECT_DOUBLE_EQ(*low, std::round((69 + 12 * std::log2(100.0 / 440.0)) * 100) / 100);
}

TEST(DetectPitch, ChannelsAreAveragedAndTheWindowIsOneSecondAQuarterIn) {
  const AudioBuffer<double> one = sine(1, 88200, 330.0, 44100);
  const AudioBuffer<double> two = sine(2, 88200, 330.0, 44100);
  EXPECT_EQ(detect_pitch(one), detect_pitch(two));
  // Ten seconds: only 2.5 s to 3.5 s count. A tone confined to that span is found.
  AudioBuffer<double> ten(1, 441000);
  for (std::size_t i = 110250; i < 154350; ++i)
    ten.at(0, i) = 0.5 * std::sin(2.0 * PI * 440.0 * static_cast<double>(i) / 44100);
  EXPECT_EQ(detect_pitch(ten), std::optional<double>(69.04));
  AudioBuffer<double> outside(1, 441000);
  for (std::size_t i = 0; i < 110000; ++i)
    outside.at(0, i) = 0.5 * std::sin(2.0 * PI * 440.0 * static_cast<double>(i) / 44100);
  EXPECT_FALSE(detect_pitch(outside).has_value());
}

// A take whose pitch steps every 0.37 s: a part that misses the detector's
// window by even a fraction of a step hears another note.
TEST(DetectPitch, ItsSpanAloneGivesTheWholeTakesAnswer) {
  const std::int64_t sr = 8000;
  for (std::int64_t total : {sr * 4, sr * 4 + 3, sr * 4 - 1, sr * 10 + 1234, sr * 2, std::int64_t{500}}) {
    AudioBuffer<double> whole(2, static_cast<std::size_t>(total));
    double phase = 0.0;
    for (std::int64_t i = 0; i < total; ++i) {
      const double hz = 110.0 * std::pow(2.0, static_cast<double>(i / (sr * 37 / 100)) / 12.0);
      phase += 2.0 * PI * hz / static_cast<double>(sr);
      whole.at(0, static_cast<std::size_t>(i)) = 0.5 * std::sin(phase);
      whole.at(1, static_cast<std::size_t>(i)) = 0.25 * std::sin(phase);
    }
    const FrameSpan span = pitch_detection_span(total, sr);
    ASSERT_GE(span.first, 0) << total;
    ASSERT_LE(span.first + span.count, total) << total;
    AudioBuffer<double> part(2, static_cast<std::size_t>(span.count));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t i = 0; i < span.count; ++i)
        part.at(c, static_cast<std::size_t>(i)) = whole.at(c, static_cast<std::size_t>(span.first + i));
    EXPECT_EQ(detect_pitch(part, sr), detect_pitch(whole, sr)) << total;
    if (total >= sr * 4) {
      EXPECT_EQ(span.count, sr * 4) << "a long take is not decoded whole: " << total;
    }
  }
}

TEST(DetectPitch, SoxSineFixture) {
  const auto read = model::read_channel_first(std::string(QM_TEST_FIXTURES) + "/sampling/sine440_44k.wav");
  AudioBuffer<float> audio(1, read.audio.frames());
  std::copy(read.audio.data(), read.audio.data() + read.audio.frames(), audio.data());
  EXPECT_EQ(detect_pitch(audio, read.sample_rate), std::optional<double>(69.04));
}

TEST(ZeroCrossing, NearestCandidateRules) {
  std::vector<double> step(3000);
  for (std::size_t i = 0; i < 3000; ++i) step[i] = i <= 1000 ? 0.2 : -0.1;
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(step), 1003), 1001);

  // Crossings at equal distance on both sides of 2000: the quieter candidate wins.
  std::vector<double> both(4000, 0.5);
  for (std::size_t i = 1990; i < 2011; ++i) both[i] = -0.5;
  both[1990] = -0.3;  // candidate 1990 (|0.3| < |0.5|)
  both[2010] = -0.4;  // pair (2010, 2011): candidate 2010 (|0.4| < |0.5|)
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(both), 2000), 1990);
  both[1990] = -0.45;
  both[2010] = -0.2;
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(both), 2000), 2010);

  // No sign change: the quietest frame of the window, the first of equals.
  std::vector<double> positive(3000, 0.5);
  positive[1200] = 0.01;
  positive[1300] = 0.01;
  positive[2000] = 0.001;  // outside the window of index 1100
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(positive), 1100), 1200);
  // Far outside the buffer: the index itself.
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(positive), 5000), 5000);
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(positive), -600), -600);
  // At the ends of the 64-bit range the window's bounds do not wrap.
  for (const std::int64_t far : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
    EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(positive), far), far);
  // Just outside: the window is clipped to the buffer.
  positive[2800] = 0.02;
  EXPECT_EQ(find_nearest_zero_crossing_global(std::span<const double>(positive), 3200), 2800);
}

TEST(ZeroCrossing, ChannelMixDecides) {
  // Left crosses at 500, right at 700: their mean crosses between.
  AudioBuffer<double> st(2, 1500);
  for (std::size_t i = 0; i < 1500; ++i) {
    st.at(0, i) = i < 500 ? 0.3 : -0.3;
    st.at(1, i) = i < 700 ? 0.5 : -0.5;
  }
  // Mean: 0.4 until 499, 0.1 from 500 to 699, -0.4 after: the crossing is at 699/700.
  EXPECT_EQ(find_nearest_zero_crossing_global(st, 650), 699);
}

// ---- Stretch and pitch shift --------------------------------------------------------

TEST(SpectralEnvelope, MovingAverageWithEdgesAndFloor) {
  const std::vector<double> zeros(2049, 0.0);
  for (double v : get_spectral_envelope(zeros)) ASSERT_EQ(v, 1e-05);
  std::vector<double> mag(100);
  for (std::size_t i = 0; i < 100; ++i) mag[i] = static_cast<double>(i);
  const auto env = get_spectral_envelope(mag, 2);
  ASSERT_EQ(env.size(), 100u);
  EXPECT_DOUBLE_EQ(env[50], 50.0);  // (48 + 49 + 50 + 51 + 52) / 5
  EXPECT_DOUBLE_EQ(env[0], (0 + 0 + 0 + 1 + 2) / 5.0);
  EXPECT_DOUBLE_EQ(env[99], (97 + 98 + 99 + 99 + 99) / 5.0);
  EXPECT_THROW(get_spectral_envelope(std::vector<double>{}), ValueError);
}

TEST(PhaseVocoder, LengthsAndShortInputs) {
  const std::vector<double> short_input(2048, 0.25);
  EXPECT_EQ(phase_vocoder_stretch(short_input, 2.0), short_input);
  std::vector<double> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(2.0 * PI * 440.0 * static_cast<double>(i) / 48000);
  EXPECT_EQ(phase_vocoder_stretch(x, 1.0).size(), 48000u);
  EXPECT_EQ(phase_vocoder_stretch(x, 2.0).size(), 96000u);
  EXPECT_EQ(phase_vocoder_stretch(x, 0.5).size(), 24000u);
  // A synthesis hop that truncates to 0 stacks every frame at 0.
  EXPECT_EQ(phase_vocoder_stretch(x, 0.001).size(), 2048u);
  EXPECT_THROW(phase_vocoder_stretch(x, 0.0), ValueError);
  EXPECT_THROW(phase_vocoder_stretch(x, -1.0), ValueError);
  EXPECT_THROW(phase_vocoder_stretch(x, std::nan("")), ValueError);
}

TEST(PhaseVocoder, UnitFactorReproducesTheSignalEndToEnd) {
  std::vector<double> x(20000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.4 * std::sin(2.0 * PI * 300.0 * static_cast<double>(i) / 48000);
  const auto y = phase_vocoder_stretch(x, 1.0);
  ASSERT_EQ(y.size(), x.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - x[i]));
  EXPECT_LT(worst, 1e-6);  // first and last samples included
}

double rms(std::span<const double> x, std::size_t begin, std::size_t end) {
  double s = 0.0;
  for (std::size_t i = begin; i < end; ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(end - begin));
}

void expect_level_length_and_pitch(const AudioBuffer<double>& in, double hz, double semitones, bool formants) {
  const double sr = 48000;
  SCOPED_TRACE(formants);
  SCOPED_TRACE(semitones);
  const AudioBuffer<double> out = advanced_synthesis_pitch_shift(in, sr, semitones, formants);
  ASSERT_EQ(out.channels(), in.channels());
  ASSERT_EQ(out.frames(), in.frames());
  const std::size_t n = in.frames();
  const double level_in = rms(in.channel(0), n / 20, n - n / 20);
  const double level_out = rms(out.channel(0), n / 20, n - n / 20);
  EXPECT_NEAR(20.0 * std::log10(level_out / level_in), 0.0, 0.1);
  // The whole length sounds: the last frames are not left silent.
  double tail_peak = 0.0;
  for (std::size_t i = n - 256; i < n; ++i) tail_peak = std::max(tail_peak, std::fabs(out.at(1, i)));
  EXPECT_GT(tail_peak, 0.05);
  const auto note = detect_pitch(out, static_cast<std::int64_t>(sr));
  ASSERT_TRUE(note.has_value());
  EXPECT_NEAR(*note, 69 + 12 * std::log2(hz / 440.0) + semitones, 0.15);
}

TEST(PitchShift, SteadyToneKeepsLevelAndLengthAndMovesPitch) {
  const AudioBuffer<double> in = sine(2, 96000, 330.0, 48000, 0.5);
  for (double semitones : {3.0, -5.0, 12.0, -12.0}) expect_level_length_and_pitch(in, 330.0, semitones, false);
}

TEST(PitchShift, FormantCorrectionKeepsTheLevelOfAToneOnTheAnalysisGrid) {
  // 187.5 Hz and 375 Hz fall on bins of the 4096-point correction frames, so
  // both envelopes see the same single-bin peak: only the overlap-add
  // normalisation decides the level.
  expect_level_length_and_pitch(sine(2, 96000, 187.5, 48000, 0.5), 187.5, 12.0, true);
  expect_level_length_and_pitch(sine(2, 96000, 375.0, 48000, 0.5), 375.0, -12.0, true);
}

TEST(PitchShift, ZeroSemitonesAndShortBuffersKeepTheirValues) {
  AudioBuffer<float> f(2, 3000);
  for (std::size_t i = 0; i < 3000; ++i) f.at(0, i) = f.at(1, i) = 0.1f * static_cast<float>(i % 7);
  const auto same = advanced_synthesis_pitch_shift(f, 44100, 0.0);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(same.at(1, i), static_cast<double>(f.at(1, i)));
  AudioBuffer<double> tiny(1, 2048);
  for (std::size_t i = 0; i < 2048; ++i) tiny.at(0, i) = std::sin(static_cast<double>(i));
  const auto kept = advanced_synthesis_pitch_shift(tiny, 44100, 7.0);
  for (std::size_t i = 0; i < 2048; ++i) ASSERT_DOUBLE_EQ(kept.at(0, i), tiny.at(0, i));
  EXPECT_THROW(advanced_synthesis_pitch_shift(tiny, 44100, std::nan("")), ValueError);
}

// Sounds with edges a shift must not lift: steady tones that start and end
// with the file, a tone cut to silence halfway, and one that starts from
// silence and is cut by the file's end. Each peaks at 0.45 and sounds over
// [begin, end).
struct EdgedSound {
  const char* what;
  AudioBuffer<double> audio;
  std::size_t begin;
  std::size_t end;
};

constexpr double EDGE_RATE = 48000;
constexpr std::size_t EDGE_FRAMES = 4 * 48000;
constexpr double EDGE_PEAK = 0.45;

std::vector<EdgedSound> edged_sounds() {
  const std::size_t n = EDGE_FRAMES, half = n / 2;
  std::vector<EdgedSound> out;
  out.push_back({"a low tone", sine(1, n, 220.0, EDGE_RATE, EDGE_PEAK), 0, n});
  out.push_back({"a high tone", sine(1, n, 1234.0, EDGE_RATE, EDGE_PEAK), 0, n});
  AudioBuffer<double> cut = sine(1, n, 330.0, EDGE_RATE, EDGE_PEAK);
  for (std::size_t i = half; i < n; ++i) cut.at(0, i) = 0.0;
  out.push_back({"a cut to silence", std::move(cut), 0, half});
  AudioBuffer<double> end = sine(1, n, 330.0, EDGE_RATE, EDGE_PEAK);
  for (std::size_t i = 0; i < half; ++i) end.at(0, i) = 0.0;
  out.push_back({"a file's end", std::move(end), half, n});
  return out;
}

double peak_of(const AudioBuffer<double>& a, std::size_t begin, std::size_t end) {
  double peak = 0.0;
  for (std::size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(a.at(0, i)));
  return peak;
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// How far from an edge the shift may fade: a stretch frame, which a shift
// down spreads by its ratio in the copy, and a formant frame.
std::size_t edge_fade(double semitones) {
  return static_cast<std::size_t>(static_cast<double>(STRETCH_N_FFT) * std::max(1.0, std::exp2(-semitones / 12.0))) +
         FORMANT_FFT;
}

constexpr double SHIFTS[] = {1.0, -1.0, 12.0, -12.0, 24.0, -24.0, 48.0, -48.0};

// The shifted copy of each sound rises nowhere above the source's peak by
// more than 1 dB (no burst at its start, its end or a cut), and away from
// the edges' fade it peaks within 1 dB of the source.
TEST(PitchShiftEdges, NoBurstAndTheLevelKeptAtEveryShift) {
  for (const EdgedSound& sound : edged_sounds()) {
    for (double semitones : SHIFTS) {
      SCOPED_TRACE(std::string(sound.what) + " shifted " + std::to_string(semitones));
      const AudioBuffer<double> out = advanced_synthesis_pitch_shift(sound.audio, EDGE_RATE, semitones, false);
      ASSERT_EQ(out.frames(), EDGE_FRAMES);
      EXPECT_LE(db(peak_of(out, 0, EDGE_FRAMES) / EDGE_PEAK), 1.0);
      const std::size_t fade = edge_fade(semitones);
      ASSERT_LT(sound.begin + 2 * fade, sound.end);
      EXPECT_NEAR(db(peak_of(out, sound.begin + fade, sound.end - fade) / EDGE_PEAK), 0.0, 1.0);
      // The silence beside a sound stays near silent past the fade.
      if (sound.end < EDGE_FRAMES) {
        EXPECT_LT(peak_of(out, sound.end + fade, EDGE_FRAMES), 0.01);
      }
      if (sound.begin > 0) {
        EXPECT_LT(peak_of(out, 0, sound.begin - fade), 0.01);
      }
    }
  }
}

// The formant correction moves a tone's level to where the input's
// envelope lies (a pure tone shifted far away from its own envelope comes
// out quieter); it never lifts the copy into a burst at the edges.
TEST(PitchShiftEdges, FormantCorrectionAddsNoBurst) {
  for (const EdgedSound& sound : edged_sounds()) {
    for (double semitones : SHIFTS) {
      SCOPED_TRACE(std::string(sound.what) + " shifted " + std::to_string(semitones));
      const AudioBuffer<double> out = advanced_synthesis_pitch_shift(sound.audio, EDGE_RATE, semitones, true);
      EXPECT_LE(db(peak_of(out, 0, EDGE_FRAMES) / EDGE_PEAK), 3.0);
    }
  }
}

}  // namespace
}  // namespace qm::sampling
