// Loudness measures against libebur128 (an independent meter), and the file
// summary on files made by sox.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <optional>

#include "analysis/k_weighting.hpp"
#include "analysis/loudness.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "model/audio_io.hpp"
#include "pitch_support.hpp"

namespace qm::analysis {
namespace {

using testing::ScratchDir;
using testing::sox_tone;

AudioBuffer<double> rows(const std::vector<std::vector<double>>& channels) {
  AudioBuffer<double> b(channels.size(), channels.empty() ? 0 : channels[0].size());
  for (std::size_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), b.channel(c).begin());
  return b;
}

struct Reference {
  double integrated;
  double momentary_max;
};

// libebur128 fed hop by hop, so that its momentary loudness is read at the
// same window ends as ours; a mono file is measured as dual mono for the
// momentary figure and as one channel for the integrated one.
Reference ebur128_reference(const AudioBuffer<double>& audio, unsigned rate) {
  auto measure = [&](bool dual_mono) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(audio.channels()), rate, EBUR128_MODE_M | EBUR128_MODE_I);
    if (audio.channels() == 1 && dual_mono) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
    const std::vector<double> inter = audio.interleaved();
    const std::size_t hop = static_cast<std::size_t>(std::nearbyint(0.01 * rate));
    const std::size_t window = static_cast<std::size_t>(std::nearbyint(0.4 * rate));
    double best = -HUGE_VAL;
    for (std::size_t at = 0; at < audio.frames(); at += hop) {
      const std::size_t n = std::min(hop, audio.frames() - at);
      ebur128_add_frames_double(st, inter.data() + at * audio.channels(), n);
      if (at + n >= window) {
        double m = 0.0;
        ebur128_loudness_momentary(st, &m);
        best = std::max(best, m);
      }
    }
    double integrated = 0.0;
    ebur128_loudness_global(st, &integrated);
    ebur128_destroy(&st);
    return Reference{integrated, best};
  };
  const Reference plain = measure(false);
  return {plain.integrated, measure(true).momentary_max};
}

TEST(Loudness, AgreesWithLibebur128) {
  ScratchDir dir;
  struct Case {
    const char* what;
    const char* kind;
    double freq;
    int channels;
    double volume;
    const char* extra;
  };
  const std::vector<Case> cases = {
      {"mono pink noise", "pinknoise", 0, 1, 0.3, ""},
      {"stereo pink noise", "pinknoise", 0, 2, 0.3, ""},
      {"mono 1 kHz tone", "sine", 1000, 1, 0.5, ""},
      {"stereo 100 Hz sawtooth", "sawtooth", 100, 2, 0.4, ""},
      {"pink noise between silences", "pinknoise", 0, 2, 0.3, "pad 2 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = sox_tone(dir.path() / "n.wav", c.kind, c.freq, 4.0, 48000, c.channels, c.volume, c.extra);
    auto [audio, rate] = model::load_audio_as_channel_first(path);
    const Reference ref = ebur128_reference(audio, static_cast<unsigned>(rate));
    EXPECT_NEAR(*integrated_lufs(audio, rate), ref.integrated, 0.1);
    EXPECT_NEAR(momentary_max_lufs(audio, rate), ref.momentary_max, 0.1);
  }
}

TEST(Loudness, RelativeGateDropsTheQuietPart) {
  // Loud noise, silence, then a tone 40 dB down: the absolute gate drops the
  // silence and the relative gate the tone.
  std::vector<double> x = testing::noise(48000 * 3, 0.5, 3);
  x.resize(48000 * 5, 0.0);
  const std::vector<double> quiet = testing::sine(48000 * 3, 500.0, 48000.0, 0.005);
  x.insert(x.end(), quiet.begin(), quiet.end());
  const AudioBuffer<double> audio = rows({x});
  const Reference ref = ebur128_reference(audio, 48000);
  EXPECT_NEAR(*integrated_lufs(audio, 48000), ref.integrated, 0.1);
  const AudioBuffer<double> loud_only = rows({std::vector<double>(x.begin(), x.begin() + 48000 * 3)});
  // Counted, the quiet half of the blocks would pull the figure down by
  // about 3 dB; only the blocks across the noise's end differ.
  EXPECT_NEAR(*integrated_lufs(audio, 48000), *integrated_lufs(loud_only, 48000), 0.5);
}

TEST(Loudness, ChannelsWindowsAndFloors) {
  const std::vector<double> tone = testing::sine(48000, 1000.0, 48000.0, 0.5);
  const double mono_m = momentary_max_lufs(rows({tone}), 48000);
  const double stereo_m = momentary_max_lufs(rows({tone, tone}), 48000);
  EXPECT_NEAR(mono_m, stereo_m, 1e-9) << "a single row counts twice";
  const double mono_i = *integrated_lufs(rows({tone}), 48000);
  const double stereo_i = *integrated_lufs(rows({tone, tone}), 48000);
  EXPECT_NEAR(stereo_i - mono_i, 10.0 * std::log10(2.0), 1e-6) << "block power sums the channels";
  EXPECT_NEAR(mono_m - mono_i, 10.0 * std::log10(2.0), 0.01);

  // A range no longer than one window is measured as if padded to 400 ms.
  const std::vector<double> short_tone(tone.begin(), tone.begin() + 9600);
  EXPECT_NEAR(momentary_max_lufs(rows({short_tone}), 48000), mono_m - 10.0 * std::log10(2.0), 0.05);
  EXPECT_FALSE(integrated_lufs(rows({short_tone}), 48000)) << "shorter than one block";
  EXPECT_FALSE(integrated_lufs(rows({tone}), 0.0));

  // The final window always ends on the last frame: a burst in the last
  // 60 samples of 19300 is inside a window that starts at 100.
  std::vector<double> late(19300, 0.0);
  for (std::size_t i = 19240; i < late.size(); ++i) late[i] = (i % 2 ? 0.9 : -0.9);
  EXPECT_GT(momentary_max_lufs(rows({late}), 48000), -60.0);

  const AudioBuffer<double> silence = rows({std::vector<double>(48000, 0.0)});
  EXPECT_EQ(momentary_max_lufs(silence, 48000), LOUDNESS_FLOOR);
  EXPECT_EQ(*integrated_lufs(silence, 48000), LOUDNESS_FLOOR);
  EXPECT_EQ(peak_dbfs(silence), LOUDNESS_FLOOR);
  EXPECT_EQ(active_rms_db(silence, 48000), LOUDNESS_FLOOR);
  EXPECT_EQ(momentary_max_lufs(AudioBuffer<double>(1, 0), 48000), LOUDNESS_FLOOR);
}

TEST(Loudness, PeakAndActiveRms) {
  EXPECT_NEAR(peak_dbfs(rows({{0.1, -0.5, 0.25}})), 20.0 * std::log10(0.5), 1e-12);
  // Below the threshold everywhere: the true level, not the floor.
  EXPECT_NEAR(active_rms_db(rows({std::vector<double>(48000, 0.001)}), 48000), -60.0, 1e-9);
  // Half loud, half silent: only the loud blocks count.
  std::vector<double> half(48000, 0.0);
  std::fill(half.begin(), half.begin() + 24000, 0.5);
  EXPECT_NEAR(active_rms_db(rows({half}), 48000), 20.0 * std::log10(0.5), 1e-9);
  // A block exactly at the threshold is not active.
  const double at = std::pow(10.0, -50.0 / 20.0);
  std::vector<double> edge(4800, at);
  std::fill(edge.begin() + 2400, edge.end(), 0.1);
  EXPECT_NEAR(active_rms_db(rows({edge}), 48000), -20.0, 1e-9);
}

TEST(Loudness, NonFiniteSamplesGiveTheFloor) {
  std::vector<double> tone = testing::sine(96000, 1000.0, 48000.0, 0.5);
  tone[70000] = std::nan("");
  const AudioBuffer<double> audio = rows({tone});
  EXPECT_EQ(momentary_max_lufs(audio, 48000), LOUDNESS_FLOOR);
  EXPECT_EQ(peak_dbfs(audio), LOUDNESS_FLOOR);
  const std::optional<double> integrated = integrated_lufs(audio, 48000);
  ASSERT_TRUE(integrated);
  EXPECT_TRUE(std::isfinite(*integrated)) << "blocks before the bad sample still count";
  tone[70000] = INFINITY;
  EXPECT_EQ(peak_dbfs(rows({tone})), LOUDNESS_FLOOR);
}

TEST(LoudnessSummary, RecordsOfFileRanges) {
  ScratchDir dir;
  const auto tone = sox_tone(dir.path() / "t.wav", "sine", 1000, 1.0, 48000, 1, 0.5);
  const Json full = analyze_loudness(tone);
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"loudness_db", "loudness_method", "peak_db", "rms_db", "lufs",
                                            "duration_sec", "frame_count", "sample_rate"}));
  EXPECT_EQ(full["loudness_method"], "momentary-max-400ms");
  EXPECT_EQ(full["frame_count"], 48000);
  EXPECT_EQ(full["sample_rate"], 48000);
  EXPECT_EQ(full["duration_sec"], 1.0);
  EXPECT_NEAR(full["peak_db"].get<double>(), -6.021, 0.002);
  EXPECT_NEAR(full["rms_db"].get<double>(), -9.031, 0.002);
  // At 1 kHz the K-weighting gain makes up for the -0.691 offset.
  EXPECT_NEAR(full["lufs"].get<double>(), -9.03, 0.05);

  const Json empty = analyze_loudness(tone, 48000.0, 50000.0);
  EXPECT_EQ(empty.dump(), R"({"loudness_db":-120.0,"loudness_method":"momentary-max-400ms","peak_db":-120.0,)"
                          R"("rms_db":-120.0,"lufs":null,"duration_sec":0.0,"frame_count":0,"sample_rate":48000})");
  EXPECT_EQ(analyze_loudness(tone, 3000.0, 2000.0)["frame_count"], 0);
  const Json short_range = analyze_loudness(tone, 10.9, 14410.0);
  EXPECT_EQ(short_range["frame_count"], 14400);
  EXPECT_EQ(short_range["duration_sec"], 0.3);
  EXPECT_TRUE(short_range["lufs"].is_null());
  EXPECT_EQ(analyze_loudness(tone, -500.0, 1e9)["frame_count"], 48000);

  const auto silence = sox_tone(dir.path() / "s.wav", "sine", 1000, 1.0, 48000, 1, 0.0);
  const Json quiet = analyze_loudness(silence);
  EXPECT_EQ(quiet["loudness_db"], -120.0);
  EXPECT_EQ(quiet["lufs"], -120.0);

  EXPECT_THROW(analyze_loudness(dir.path() / "missing.wav"), std::exception);
  EXPECT_THROW(analyze_loudness(tone, std::nan("")), ValueError);
}

// The summary reads a file in blocks; every figure must be what the measures
// over the whole buffer give, on files several K-weighting blocks long whose
// length and range ends fall between blocks, hops and RMS windows.
TEST(LoudnessSummary, BlockReadMatchesTheWholeBuffer) {
  ScratchDir dir;
  struct Case {
    const char* what;
    int rate;
    int channels;
    double seconds;
    const char* extra;
    std::optional<double> start, end;
  };
  const std::vector<Case> cases = {
      {"stereo noise between silences", 48000, 2, 9.0, "pad 1.5 2.25", std::nullopt, std::nullopt},
      {"mono, length off the hop", 44100, 1, 12.3, "", std::nullopt, std::nullopt},
      {"range across blocks", 48000, 2, 14.0, "", 131000.0, 650001.0},
      {"range to the end", 96000, 2, 8.0, "pad 0 1", 262143.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = sox_tone(dir.path() / "long.wav", "pinknoise", 0, c.seconds, c.rate, c.channels, 0.3, c.extra);
    auto [whole, rate] = model::load_audio_as_channel_first(path);
    const auto from = static_cast<std::size_t>(c.start.value_or(0.0));
    const std::size_t to = c.end ? static_cast<std::size_t>(*c.end) : whole.frames();
    ASSERT_LT(from, to);
    ASSERT_LE(to, whole.frames());
    ASSERT_GT(to - from, 3 * K_WEIGHT_BLOCK) << "the file must span several blocks";
    AudioBuffer<double> part(whole.channels(), to - from);
    for (std::size_t ch = 0; ch < whole.channels(); ++ch) {
      const auto src = whole.channel(ch).subspan(from, to - from);
      std::copy(src.begin(), src.end(), part.channel(ch).begin());
    }
    const Json record = analyze_loudness(path, c.start, c.end);
    EXPECT_EQ(record["frame_count"], static_cast<std::int64_t>(to - from));
    EXPECT_DOUBLE_EQ(record["loudness_db"].get<double>(), round_to(momentary_max_lufs(part, rate), 3));
    EXPECT_DOUBLE_EQ(record["lufs"].get<double>(), round_to(*integrated_lufs(part, rate), 3));
    EXPECT_DOUBLE_EQ(record["peak_db"].get<double>(), round_to(peak_dbfs(part), 3));
    EXPECT_DOUBLE_EQ(record["rms_db"].get<double>(), round_to(active_rms_db(part, rate), 3));
    EXPECT_GT(record["lufs"].get<double>(), -40.0) << "the fixture is not silent";
  }
}

}  // namespace
}  // namespace qm::analysis
