// Legato runs on the real test instrument bundle: planned names, sampler
// chunks read by an independent tool, the pitch of every take, the cut at
// the target's onset with the plug-in's latency, and a real overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numbers>

#include "tests/common/tool_output.hpp"
#include "common/json_text.hpp"
#include "../engine/engine_support.hpp"
#include "../engine/low_note_take.hpp"
#include "model/audio_io.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/legato/legato_run.hpp"
#include "sampling/engine/pitch_detect.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;

PreparedPlugin pure_synth(int latency = 0) {
  PreparedPlugin synth = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000.0);
  synth.plugin->parameter("Harmonics").set_typed_value(false);
  if (latency > 0) {
    synth.plugin->parameter("Latency").set_value(latency);
    synth.latency_samples = resolve_reported_latency_samples(*synth.renderer);
  }
  return synth;
}

SampleLegatoParams synth_run(const fs::path& dir, PreparedPlugin& synth, const std::string& direction, Json pairs) {
  SampleLegatoParams p;
  p.plugin_path = QM_TEST_SYNTH_BUNDLE;
  p.output_dir = dir;
  p.project_name = "Synth";
  p.direction = direction;
  p.pairs = std::move(pairs);
  p.velocities = Json{64, 127};
  p.sustain_time = 0.6;
  p.sample_rate = 48000;
  p.plugin = synth.renderer.get();
  p.plugin_latency_samples = synth.latency_samples;
  p.return_regions = true;
  return p;
}

std::string command_output(const std::string& command) { return qm::test::tool_output(command); }

// The amplitude of a sine at `hz` in frames [begin, end) of channel 0
// (Hann-windowed, so a strong tone nearby hardly leaks into it).
double tone_level(const AudioBuffer<double>& audio, double rate, double hz, std::size_t begin, std::size_t end) {
  double re = 0.0, im = 0.0, weight = 0.0;
  const double n = static_cast<double>(end - begin);
  for (std::size_t f = begin; f < end; ++f) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(f - begin) / n);
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(f) / rate;
    re += w * audio.at(0, f) * std::cos(phase);
    im += w * audio.at(0, f) * std::sin(phase);
    weight += w;
  }
  return 2.0 * std::hypot(re, im) / weight;
}

double hz_of(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

TEST(LegatoSynth, TransitionsAtTheTargetPitchWithSamplerChunks) {
  ScratchDir dir;
  PreparedPlugin synth = pure_synth();
  auto up =
      synth_run(dir.path(), synth, "up", Json{{{"source", 60}, {"target", 62}}, {{"source", 62}, {"target", 64}}});
  up.round_robins = 2;
  const auto up_result = sample_legato(up);
  auto down = synth_run(dir.path(), synth, "down", Json{{{"source", 64}, {"target", 62}}});
  down.round_robins = 2;
  const auto down_result = sample_legato(down);

  std::vector<std::string> names;
  for (const auto& r : up_result.regions) names.push_back(r["fileName"]);
  for (const auto& r : down_result.regions) names.push_back(r["fileName"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"LegUp_D4_v-64_rr1.wav", "LegUp_D4_v-64_rr2.wav", "LegUp_D4_v-127_rr1.wav",
                                      "LegUp_D4_v-127_rr2.wav", "LegUp_E4_v-64_rr1.wav", "LegUp_E4_v-64_rr2.wav",
                                      "LegUp_E4_v-127_rr1.wav", "LegUp_E4_v-127_rr2.wav", "LegDwn_D4_v-64_rr1.wav",
                                      "LegDwn_D4_v-64_rr2.wav", "LegDwn_D4_v-127_rr1.wav", "LegDwn_D4_v-127_rr2.wav"}));
  // The take runs from the target's onset to the end of the render.
  const std::size_t expected_frames = static_cast<std::size_t>((0.2 + 0.6 + 0.05) * 48000.0) - 9600;
  for (const auto* result : {&up_result, &down_result}) {
    for (const auto& r : result->regions) {
      const fs::path wav = r["absolute_path"].get<std::string>();
      const int target = r["targetNote"];
      const auto [audio, rate] = model::load_audio_as_channel_first(wav);
      EXPECT_EQ(rate, 48000);
      EXPECT_EQ(audio.frames(), expected_frames) << wav;
      const auto pitch = detect_pitch(audio, rate);
      ASSERT_TRUE(pitch.has_value()) << wav;
      EXPECT_NEAR(*pitch, target, 0.25) << wav;
      const std::string info = command_output("sndfile-info '" + wav.string() + "' 2>&1");
      EXPECT_NE(info.find("Midi Note    : " + std::to_string(target)), std::string::npos) << info;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "Synth_legato_up.sfz"));
  EXPECT_TRUE(fs::exists(dir.path() / "autosampler_legato_down.json"));
}

TEST(LegatoSynth, LatencyMovesTheCutAndTheSourceSoundsInTheOverlap) {
  ScratchDir plain_dir, late_dir;
  PreparedPlugin plain = pure_synth();
  PreparedPlugin late = pure_synth(256);
  ASSERT_EQ(late.latency_samples, 256);
  const Json pair = Json{{{"source", 60}, {"target", 67}}};
  auto a = synth_run(plain_dir.path(), plain, "up", pair);
  auto b = synth_run(late_dir.path(), late, "up", pair);
  for (auto* p : {&a, &b}) {
    p->velocities = Json{127};
    p->source_velocity = 127;
  }
  const auto ra = sample_legato(a);
  const auto rb = sample_legato(b);
  const auto [take_a, rate] = model::load_audio_as_channel_first(ra.regions.at(0)["absolute_path"].get<std::string>());
  const auto [take_b, rate_b] =
      model::load_audio_as_channel_first(rb.regions.at(0)["absolute_path"].get<std::string>());
  // The delayed output is cut 256 frames later, so both takes line up.
  EXPECT_EQ(take_b.frames() + 256, take_a.frames());
  for (std::size_t f : {2000u, 7000u, 20000u}) EXPECT_NEAR(take_a.at(0, f), take_b.at(0, f), 2e-3) << f;

  // One pass, a real overlap: the source sounds in the first 40 ms and is
  // gone after 0.4 s, while the target sounds throughout.
  const double src = hz_of(60), tgt = hz_of(67);
  const std::size_t ms40 = 1920, ms400 = 19200;
  EXPECT_GT(tone_level(take_a, rate, src, 100, ms40), 0.05);
  EXPECT_LT(tone_level(take_a, rate, src, ms400, ms400 + 4800), 0.002);
  EXPECT_GT(tone_level(take_a, rate, tgt, ms400, ms400 + 4800), 0.1);
}

// A transition between two low notes: the synth ends its release in exact
// silence, and the notes' cycles weigh into the take's mean; the written
// take must end at zero, with no offset put into it by the DC removal.
TEST(LegatoSynth, ALowTransitionsSilentTailStaysAtZero) {
  ScratchDir dir;
  PreparedPlugin synth = pure_synth();
  auto p = synth_run(dir.path(), synth, "up", Json{{{"source", 24}, {"target", 26}}});
  p.velocities = Json{127};
  p.sustain_time = 1.0;
  p.add_release = true;
  p.release_time = 1.0;
  const auto result = sample_legato(p);
  ASSERT_EQ(result.regions.size(), 1u);
  const auto [audio, rate] = model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>());
  const auto tail = static_cast<std::size_t>(0.1 * static_cast<double>(rate));
  ASSERT_GT(audio.frames(), tail);
  EXPECT_LT(test::tail_peak(audio, tail), 1e-5);
}

}  // namespace
}  // namespace qm::sampling
