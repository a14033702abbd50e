// Whole runs on the real test instrument bundle: plans, files, regions, SFZ
// and sidecar must agree with each other and with the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "engine_support.hpp"
#include "low_note_take.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "qm_test_plugins.hpp"
#include "tests/tools/release_start.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/take_edges.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;

SamplePluginParams synth_run(const fs::path& dir) {
  SamplePluginParams p;
  p.plugin_path = QM_TEST_SYNTH_BUNDLE;
  p.output_dir = dir;
  p.project_name = "Synth";
  p.start_note = 36;
  p.end_note = 84;
  p.step_size = 6;
  p.velocities = {127};
  p.sustain_time = 0.5;
  p.release_time = 0.3;
  p.sample_rate = 44100;
  return p;
}

// Every SFZ region line, parsed into opcode -> value.
std::vector<std::map<std::string, std::string>> sfz_regions(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& line : test::lines_of(text)) {
    if (line.rfind("<region>", 0) != 0) continue;
    std::map<std::string, std::string> ops;
    std::size_t pos = 9;
    while (pos < line.size()) {
      auto sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      const std::string item = line.substr(pos, sp - pos);
      const auto eq = item.find('=');
      ops[item.substr(0, eq)] = item.substr(eq + 1);
      pos = sp + 1;
    }
    out.push_back(ops);
  }
  return out;
}

// Checks that a written sustain file sounds at its root key and names it.
void expect_pitch_and_smpl(const fs::path& wav, std::int64_t root) {
  const auto [audio, rate] = model::load_audio_as_channel_first(wav);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(audio.channels(), 2u) << wav;
  const auto pitch = detect_pitch(audio, rate);
  ASSERT_TRUE(pitch.has_value()) << wav;
  EXPECT_NEAR(*pitch, static_cast<double>(root), 0.2) << wav;
  const auto smpl = model::read_wav_sampler_metadata(wav);
  ASSERT_TRUE(smpl.has_value()) << wav;
  EXPECT_EQ((*smpl)["pitch_keycenter"], root) << wav;
}

// The hosted synth behind a target that hands every render back as an
// array: a run on it gets each piece of a take returned and copied in,
// where a run on the synth itself renders the pieces in place.
class HandsBack : public RenderTarget {
 public:
  explicit HandsBack(plughost::Plugin& plugin) : inner_(plugin) {}
  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    return inner_.render(messages, options);
  }

 private:
  PluginRenderer inner_;
};

// Takes rendered in place must be the takes joined from their pieces, byte
// for byte: a tail that outgrows the room kept for it, heads cut for the
// plug-in's latency and for the lead of held notes, a fixed release.
TEST(SamplePluginSynth, TakesRenderedInPlaceAreTheTakesJoinedFromPieces) {
  struct Case {
    const char* what;
    double release_ms;
    int latency;
    bool hold;
    bool auto_tail;
  } cases[] = {
      {"a tail longer than its room", 2500.0, 0, false, true},
      {"latency and held-note lead", 100.0, 64, true, true},
      {"fixed release", 100.0, 0, false, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files[2];
    for (int handed_back = 0; handed_back < 2; ++handed_back) {
      ScratchDir dir;
      auto synth = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
      synth->parameter("Release").set_value(c.release_ms);
      synth->parameter("Latency").set_value(c.latency);
      PluginRenderer in_place(*synth);
      HandsBack pieces(*synth);
      auto p = synth_run(dir.path());
      p.start_note = 60;
      p.end_note = 60;
      p.plugin = handed_back ? static_cast<RenderTarget*>(&pieces) : &in_place;
      p.plugin_latency_samples = c.latency;
      if (c.hold) p.midi.keyswitch_hold_notes = std::vector<int>{40};
      p.auto_tail_detect = c.auto_tail;
      p.max_tail_seconds = 4.0;
      testing::internal::CaptureStderr();
      const auto result = sample_plugin(p);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(result.regions.size(), 2u) << c.what;
      for (const auto& entry : fs::directory_iterator(dir.path() / "Samples"))
        files[handed_back][entry.path().filename().string()] = test::slurp(entry.path());
      if (std::string(c.what) == "a tail longer than its room" && !handed_back) {
        // The tail as the synth plays it, rendered here block after block.
        const auto [rel, rate] =
            model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>());
        ASSERT_GT(rel.frames(), 44100u) << "the tail ended within the room kept for it";
        auto fresh = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
        fresh->parameter("Release").set_value(c.release_ms);
        plughost::RenderOptions o;
        o.sample_rate = 44100;
        o.num_channels = 2;
        o.reset = false;
        o.offline = true;
        o.duration = 0.5;
        (void)fresh->render({MidiMessage::note_on(0, 60, 127, 0.0)}, o);
        std::vector<AudioBuffer<float>> blocks;
        blocks.push_back(fresh->render({MidiMessage::note_off(0, 60, 0, 0.0)}, o));
        while (blocks.size() * 22050 < rel.frames()) blocks.push_back(fresh->render({}, o));
        ASSERT_EQ(blocks.size() * 22050, rel.frames());
        // The release take rises over its first frames (no click at the note-off).
        const auto rise = static_cast<std::size_t>(RELEASE_FADE_IN_S * 44100);
        for (std::size_t f = 0; f < rel.frames(); ++f)
          for (std::size_t ch = 0; ch < 2; ++ch) {
            const double gain = f < rise ? static_cast<double>(f) / static_cast<double>(rise - 1) : 1.0;
            ASSERT_NEAR(rel.at(ch, f), blocks[f / 22050].at(ch, f % 22050) * gain, 1e-6)
                << "frame " << f << " ch " << ch;
          }
      }
    }
    EXPECT_EQ(files[0].size(), 2u) << c.what;
    EXPECT_TRUE(files[0] == files[1]) << c.what;
  }
}

// The test synth delaying its output by the latency it reports: the held
// take is the whole sustain and the release take starts at the note-off,
// as without latency, instead of that many frames into the held note.
TEST(SamplePluginSynth, ALatentInstrumentsReleaseTakeStartsAtItsNoteOff) {
  for (const int latency : {0, 64, 1000}) {
    SCOPED_TRACE("latency " + std::to_string(latency));
    ScratchDir dir;
    auto synth = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
    synth->parameter("Latency").set_value(latency);
    PluginRenderer renderer(*synth);
    auto p = synth_run(dir.path());
    p.start_note = p.end_note = 69;
    p.plugin = &renderer;
    p.plugin_latency_samples = latency;
    p.add_release = true;
    p.auto_tail_detect = false;
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(result.regions.size(), 2u);
    const auto held = model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>()).first;
    const auto release =
        model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>()).first;
    EXPECT_EQ(held.frames(), 22050u);
    EXPECT_NEAR(testtools::release_start_after_note_off(held, release, 69, 44100.0), 1.0, 2.0);
  }
}

// An instrument that recomputes its gain only while ramping toward a change
// is sampled at the value set before the run: on the instance the run
// renders, or in the state the run is handed and loads its own instance with.
TEST(SamplePluginSynth, AValueSetBeforeTheRunIsInItsTakes) {
  const auto state_at = [](double db) {
    auto other = plughost::load_plugin(QM_TEST_RAMP_SYNTH_BUNDLE);
    other->parameter("Output").set_value(db);
    return base64_encode(other->raw_state());
  };
  struct Case {
    const char* what;
    double db;
    bool handed_state;
  } cases[] = {
      {"set on the instance the run renders", -6.0, false},
      {"in the state the run is handed", -12.0, true},
  };
  ::setenv("BRANNOCK_STATE_SETTLE_MS", "0", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    auto synth = plughost::load_plugin(QM_TEST_RAMP_SYNTH_BUNDLE);
    PluginRenderer renderer(*synth);
    auto p = synth_run(dir.path());
    p.plugin_path = QM_TEST_RAMP_SYNTH_BUNDLE;
    p.start_note = 69;
    p.end_note = 69;
    p.sustain_time = 0.3;
    p.release_time = 0.1;
    if (c.handed_state) {
      p.plugin_state = state_at(c.db);
    } else {
      synth->parameter("Output").set_value(c.db);
      p.plugin = &renderer;
    }
    testing::internal::CaptureStderr();
    const auto result = sample_plugin(p);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.regions.empty());
    for (const auto& region : result.regions) {
      if (region["trigger"] == "release") continue;  // the tone falling away
      const auto [audio, rate] = model::load_audio_as_channel_first(region["absolute_path"].get<std::string>());
      float peak = 0.0f;
      for (float v : audio.channel(0)) peak = std::max(peak, std::fabs(v));
      EXPECT_NEAR(peak, 0.5 * std::pow(10.0, c.db / 20.0), 2e-3) << region.dump();
    }
  }
  ::unsetenv("BRANNOCK_STATE_SETTLE_MS");
}

// C1 held a second: the synth ends its release in exact silence, and its
// low cycles weigh into the take's weighted mean; the written release file
// must end at zero, with no offset put into it by the DC removal.
TEST(SamplePluginSynth, ALowNotesSilentTailStaysAtZero) {
  ScratchDir dir;
  auto p = synth_run(dir.path());
  p.start_note = 24;
  p.end_note = 24;
  p.sustain_time = 1.0;
  p.release_time = 0.5;
  const auto result = sample_plugin(p);
  ASSERT_EQ(result.regions.size(), 2u);
  const auto [audio, rate] = model::load_audio_as_channel_first(result.regions[1]["absolute_path"].get<std::string>());
  const auto tail = static_cast<std::size_t>(0.1 * static_cast<double>(rate));
  ASSERT_GT(audio.frames(), tail);
  EXPECT_LT(test::tail_peak(audio, tail), 1e-5);
}

TEST(SamplePluginSynth, DefaultPlanWritesAgreeingFiles) {
  ScratchDir dir;
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> progress;
  std::mutex progress_mutex;
  auto p = synth_run(dir.path());
  p.progress_callback = [&](std::int64_t current, std::int64_t total, const std::string& label, std::int64_t, double) {
    std::lock_guard lock(progress_mutex);
    progress.emplace_back(current, total, label);
  };
  const auto result = sample_plugin(p);
  EXPECT_EQ(result.value(), Json((dir.path() / "Synth.sfz").string()));

  // Nine jobs, each split at the note-off into a sustain and a release file.
  ASSERT_EQ(result.regions.size(), 18u);
  const std::vector<std::int64_t> notes = {36, 42, 48, 54, 60, 66, 72, 78, 84};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::string stem = "Synth_" + midi_note_to_name(notes[i]) + "_v-127";
    const Json& on = result.regions[2 * i];
    const Json& rel = result.regions[2 * i + 1];
    EXPECT_EQ(on["sample"], "Samples/" + stem + ".wav");
    EXPECT_EQ(rel["sample"], "Samples/" + stem + "_rel.wav");
    EXPECT_EQ(on["pitch_keycenter"], notes[i]);
    EXPECT_EQ(on["lovel"], 0);
    EXPECT_EQ(on["hivel"], 127);
    EXPECT_EQ(rel["trigger"], "release");
    EXPECT_TRUE(fs::exists(on["absolute_path"].get<std::string>()));
    expect_pitch_and_smpl(on["absolute_path"].get<std::string>(), notes[i]);
  }
  EXPECT_EQ(result.regions[0]["lokey"], 36);
  EXPECT_EQ(result.regions[0]["hikey"], 39);
  EXPECT_EQ(result.regions[16]["lokey"], 82);
  EXPECT_EQ(result.regions[16]["hikey"], 84);

  // The SFZ maps exactly the regions, in (key, velocity, round robin) order.
  const std::string sfz = test::slurp(dir.path() / "Synth.sfz");
  const auto lines = test::lines_of(sfz);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "// " + std::string(52, '='));
  EXPECT_EQ(lines[1], "// SFZ Instrument: Synth");
  EXPECT_EQ(lines[2], "// Generated by Brannock");
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "<group>");
  EXPECT_EQ(lines[6], "  ampeg_release=0.1");
  EXPECT_EQ(lines[7], "");
  const auto regions = sfz_regions(sfz);
  ASSERT_EQ(regions.size(), 18u);
  for (const auto& r : regions) {
    EXPECT_TRUE(fs::exists(dir.path() / r.at("sample"))) << r.at("sample");
    EXPECT_EQ(r.at("ampeg_sustain"), "100");
    EXPECT_EQ(r.at("seq_length"), "1");
  }
  EXPECT_EQ(regions[1].at("trigger"), "release");
  EXPECT_EQ(regions[0].count("layer_index"), 0u);
  EXPECT_EQ(regions[1].at("layer_index"), "1");
}

TEST(SamplePluginSynth, VelocityLayersAndRoundRobinsAgree) {
  ScratchDir dir;
  auto p = synth_run(dir.path());
  p.start_note = 60;
  p.end_note = 72;
  p.step_size = 12;
  p.velocities = {127, 64};
  p.round_robins = 2;
  p.add_release = false;
  std::vector<Json> failed;
  p.failed_jobs_out = &failed;
  const auto result = sample_plugin(p);
  EXPECT_TRUE(failed.empty());
  ASSERT_EQ(result.regions.size(), 8u);

  const Json sidecar = parse_json(test::slurp(dir.path() / "autosampler.json"));
  ASSERT_EQ(sidecar["regions"].size(), 8u);
  EXPECT_EQ(sidecar["project_name"], "Synth");
  EXPECT_EQ(sidecar["config"]["velocities"], Json::array({127, 64}));
  EXPECT_EQ(sidecar["config"]["roundRobin"], 2);
  EXPECT_EQ(sidecar["config"]["channels"], "Auto");

  // The sidecar keeps collection order (job order); the SFZ sorts.
  const auto regions = sfz_regions(test::slurp(dir.path() / "Synth.sfz"));
  ASSERT_EQ(regions.size(), 8u);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
      {"60", "0", "95", "1"}, {"60", "0", "95", "2"}, {"60", "96", "127", "1"}, {"60", "96", "127", "2"},
      {"72", "0", "95", "1"}, {"72", "0", "95", "2"}, {"72", "96", "127", "1"}, {"72", "96", "127", "2"}};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& [key, lovel, hivel, pos] = expected[i];
    EXPECT_EQ(regions[i].at("pitch_keycenter"), key);
    EXPECT_EQ(regions[i].at("lovel"), lovel);
    EXPECT_EQ(regions[i].at("hivel"), hivel);
    EXPECT_EQ(regions[i].at("seq_position"), pos);
    EXPECT_EQ(regions[i].at("seq_length"), "2");
    const std::string name = "Synth_" + std::string(key == "60" ? "C4" : "C5") + "_v-" + (lovel == "0" ? "64" : "127") +
                             "_rr" + pos + ".wav";
    EXPECT_EQ(regions[i].at("sample"), "Samples/" + name);
    // The sidecar holds the same record under that file.
    bool found = false;
    for (const auto& r : sidecar["regions"]) found = found || r["sample"] == "Samples/" + name;
    EXPECT_TRUE(found) << name;
  }
  // Velocity layers sound at their level: the soft layer peaks lower.
  const double soft = result.regions[0]["peak_db"].get<double>();
  const double loud = result.regions[2]["peak_db"].get<double>();
  EXPECT_EQ(result.regions[0]["captureVelocity"], 64);
  EXPECT_NEAR(loud - soft, 20.0 * std::log10(127.0 / 64.0), 0.3);
  for (const auto& r : result.regions)
    expect_pitch_and_smpl(r["absolute_path"].get<std::string>(), r["pitch_keycenter"].get<std::int64_t>());
}

}  // namespace
}  // namespace qm::sampling
