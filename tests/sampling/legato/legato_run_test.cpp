// The legato run on a scripted instrument that records every render: the
// plan, the per-take render sequence, failures, cancellation, the take
// processing and the project files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "../engine/engine_support.hpp"
#include "../engine/low_note_take.hpp"
#include "../engine/spoiled_takes.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {
namespace {

using test::RenderCall;
using test::ScratchDir;
using test::ScriptedInstrument;
using Type = MidiMessage::Type;

SampleLegatoParams scripted_run(const fs::path& dir, ScriptedInstrument& instrument) {
  SampleLegatoParams p;
  p.plugin_path = "scripted";
  p.output_dir = dir;
  p.project_name = "Lead";
  p.direction = "up";
  p.pairs = Json::array({{{"source", 60}, {"target", 62}}});
  p.velocities = Json::array({100});
  p.sustain_time = 0.3;
  p.release_time = 0.1;
  p.sample_rate = 8000;
  p.plugin = &instrument;
  return p;
}

std::string layers_text(const Json& velocities) {
  std::string out;
  for (const auto& l : legato_velocity_layers(velocities))
    out += (out.empty() ? "" : "; ") + value_text(l.velocity) + ": " + std::to_string(l.lo_vel) + ".." +
           std::to_string(l.hi_vel);
  return out;
}

TEST(LegatoPlan, VelocityLayersTable) {
  const struct {
    Json velocities;
    const char* layers;
  } cases[] = {
      {{127}, "127: 0..127"},
      {{64, 127}, "64: 0..95; 127: 96..127"},
      {{127, 40, 90}, "40: 0..65; 90: 66..108; 127: 109..127"},
      {{30, 60, 90, 120}, "30: 0..45; 60: 46..75; 90: 76..105; 120: 106..127"},
      {{100, 100}, "100: 0..100; 100: 101..127"},
      {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(layers_text(c.velocities), c.layers) << c.velocities.dump();
}

TEST(LegatoPlan, JobsNamesAndPairVelocities) {
  const Json pairs = {{{"source", 60}, {"target", 62}},
                      {{"source", "64"}, {"target", 62.0}, {"velocity", 100}, {"lo_vel", 100}, {"hi_vel", 20}}};
  auto jobs = plan_legato_jobs(pairs, Json{127, 64}, "up", 2);
  ASSERT_EQ(jobs.size(), 6u);
  std::vector<std::string> names;
  for (const auto& j : jobs) names.push_back(j.filename);
  EXPECT_EQ(names,
            (std::vector<std::string>{"LegUp_D4_v-64_rr1.wav", "LegUp_D4_v-64_rr2.wav", "LegUp_D4_v-127_rr1.wav",
                                      "LegUp_D4_v-127_rr2.wav", "LegUp_D4_v-100_rr1.wav", "LegUp_D4_v-100_rr2.wav"}));
  EXPECT_EQ(jobs[0].label(), "C4_to_D4");
  EXPECT_EQ(jobs[4].label(), "E4_to_D4");
  EXPECT_EQ(jobs[4].lo_vel, 20);
  EXPECT_EQ(jobs[4].hi_vel, 100);
  EXPECT_EQ(jobs[2].to_record().dump(), Json({{"source", 60},
                                              {"target", 62},
                                              {"src_name", "C4"},
                                              {"tgt_name", "D4"},
                                              {"velocity", 127},
                                              {"lo_vel", 96},
                                              {"hi_vel", 127},
                                              {"rr", 1},
                                              {"rr_count", 2},
                                              {"filename", "LegUp_D4_v-127_rr1.wav"}})
                                            .dump());
  // Anything but "up" exactly plans downward names; one round robin has no suffix.
  EXPECT_EQ(plan_legato_jobs(pairs, Json{127}, "Up", 0)[0].filename, "LegDwn_D4_v-127.wav");
  EXPECT_THROW(plan_legato_jobs(Json::array({{{"source", 60}}}), Json{127}, "up", 1), KeyError);
  EXPECT_THROW(plan_legato_jobs(Json::array({{{"source", "x"}, {"target", 62}}}), Json{127}, "up", 1), ValueError);
}

TEST(LegatoPlan, TitleCaseOfDirections) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"up", "Up"}, {"DOWN", "Down"}, {"up and down", "Up And Down"}, {"x2y", "X2Y"}, {"", ""}})
    EXPECT_EQ(legato_title_case(in), out) << in;
}

// Whether a call carries a message of the type on the channel for the note
// (or the controller, for control changes) at the time.
bool carries(const RenderCall& call, Type type, int channel, int number, double time) {
  for (const auto& m : call.messages) {
    const int n = type == Type::ControlChange ? m.control : m.note;
    if (m.type == type && m.channel == channel && n == number && std::abs(m.time - time) < 1e-9) return true;
  }
  return false;
}

TEST(LegatoRun, RenderSequencePerJob) {
  struct Case {
    const char* what;
    bool preserve;
    Json holds;
    // Expected call shapes: duration and reset flag, in order.
    std::vector<std::pair<double, bool>> calls;
    int resets;
  };
  const double take = 0.2 + 0.3 + 0.05;
  const double hold_take = take + 0.2;
  // What the instrument plays after each take, kept for its rest.
  const double rest = LEGATO_REST_RENDER_S;
  const Case cases[] = {
      {"preserved state",
       true,
       nullptr,
       {{0.05, false},
        {take, false},
        {rest, false},
        {0.03, false},
        {0.05, false},
        {0.05, false},
        {take, false},
        {rest, false}},
       0},
      {"reset between takes",
       false,
       nullptr,
       {{0.05, false},
        {take, false},
        {rest, false},
        {0.03, false},
        {0.05, true},
        {0.05, false},
        {take, false},
        {rest, false}},
       1},
      {"hold notes",
       true,
       Json{24},
       {{0.05, false},
        {hold_take, false},
        {rest, false},
        {0.03, false},
        {0.05, false},
        {0.05, false},
        {hold_take, false},
        {rest, false}},
       0},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ScriptedInstrument instrument;
    auto p = scripted_run(dir.path(), instrument);
    p.pairs = Json::array({{{"source", 60}, {"target", 62}}, {{"source", 62}, {"target", 64}}});
    p.preserve_plugin_state = c.preserve;
    p.midi = MidiPerformanceSettings::from_payload(Json{{"keyswitch_hold_notes", c.holds}, {"midi_channel", 5}});
    const auto result = sample_legato(p);
    EXPECT_EQ(result.regions.size(), 2u) << c.what;
    ASSERT_EQ(instrument.calls.size(), c.calls.size()) << c.what;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_NEAR(instrument.calls[i].duration, c.calls[i].first, 1e-9) << c.what << " call " << i;
      EXPECT_EQ(instrument.calls[i].reset, c.calls[i].second) << c.what << " call " << i;
    }
    EXPECT_EQ(instrument.resets, c.resets) << c.what;
    // The first take sends no controller reset; later takes send CC 120 and 123 at 0.0 on channel 0.
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_FALSE(carries(instrument.calls[i], Type::ControlChange, 0, 120, 0.0)) << c.what;
    const RenderCall& cc = instrument.calls[3];
    EXPECT_TRUE(carries(cc, Type::ControlChange, 0, 120, 0.0) && carries(cc, Type::ControlChange, 0, 123, 0.0))
        << c.what;
    const RenderCall& first_take = instrument.calls[1];
    const double lead = c.holds.is_null() ? 0.0 : 0.2;
    EXPECT_TRUE(carries(first_take, Type::NoteOn, 0, 60, lead)) << c.what;
    EXPECT_TRUE(carries(first_take, Type::NoteOn, 0, 62, lead + 0.2)) << c.what;
    EXPECT_TRUE(carries(first_take, Type::NoteOff, 0, 60, lead + 0.26)) << c.what;
    EXPECT_TRUE(carries(first_take, Type::NoteOff, 0, 62, lead + 0.5)) << c.what;
    if (!c.holds.is_null()) {
      // Hold notes go on midi_channel, pressed at 0 and released right after the take.
      EXPECT_TRUE(carries(first_take, Type::NoteOn, 5, 24, 0.0)) << c.what;
      EXPECT_TRUE(carries(instrument.calls[2], Type::NoteOff, 5, 24, 0.0)) << c.what;
    }
    // Source velocity 1 by default; the target at the layer's velocity.
    for (const auto& m : first_take.messages) {
      if (m.type == Type::NoteOn && m.channel == 0) {
        EXPECT_EQ(m.velocity, m.note == 60 ? 1 : 100) << c.what;
      }
    }
  }
}

TEST(LegatoRun, NoteOffsPastTheRenderAreSentAfterTheTake) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  p.overlap_ms = 5000;  // the source note-off lies past the end of the render
  (void)sample_legato(p);
  ASSERT_EQ(instrument.calls.size(), 3u);
  const RenderCall& take = instrument.calls[1];
  for (const auto& m : take.messages) EXPECT_FALSE(m.type == Type::NoteOff && m.note == 60);
  EXPECT_TRUE(carries(take, Type::NoteOff, 0, 62, 0.5));
  const RenderCall& release = instrument.calls[2];
  EXPECT_NEAR(release.duration, LEGATO_REST_RENDER_S, 1e-12);
  EXPECT_TRUE(carries(release, Type::NoteOff, 0, 60, 0.0));
}

TEST(LegatoRun, CancelBeforeTheFourthOfTenJobs) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  p.pairs = Json::array();
  for (int i = 0; i < 10; ++i) p.pairs.push_back({{"source", 60 + i}, {"target", 61 + i}});
  int asked = 0;
  p.should_cancel = [&asked] { return ++asked > 3; };
  std::vector<std::string> perf;
  p.perf_callback = [&perf](const std::string& m) { perf.push_back(m); };
  std::vector<std::string> progress;
  p.progress_callback = [&progress](std::int64_t, std::int64_t total, const std::string& label, std::int64_t, double) {
    progress.push_back(label + "/" + std::to_string(total));
  };
  const auto result = sample_legato(p);
  EXPECT_EQ(result.value(), Json((dir.path() / "Lead_legato_up.sfz").string()));
  EXPECT_EQ(result.regions.size(), 3u);
  EXPECT_NE(std::find(perf.begin(), perf.end(), "cancelled after 3 of 10 job(s)"), perf.end());
  EXPECT_NE(std::find(perf.begin(), perf.end(), "finished direction=up regions=3"), perf.end());
  EXPECT_EQ(progress, (std::vector<std::string>{"C4_to_C#4/10", "C#4_to_D4/10", "D4_to_D#4/10", "Complete/10"}));
  const Json sidecar = parse_json(read_file(dir.path() / "autosampler_legato_up.json"));
  EXPECT_EQ(sidecar["regions"].size(), 3u);
}

TEST(LegatoRun, FailedTakeIsRecordedReleasedAndTheRunGoesOn) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  instrument.fail_note = 62;  // every render that plays note 62 throws
  auto p = scripted_run(dir.path(), instrument);
  p.pairs = Json::array({{{"source", 60}, {"target", 62}}, {{"source", 64}, {"target", 65}}});
  p.midi.keyswitch_hold_notes = std::vector<int>{30};
  std::vector<Json> failures;
  p.failed_jobs_out = &failures;
  const auto result = sample_legato(p);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (Json{{"label", "C4_to_D4"}, {"velocity", 100}, {"error", "scripted render failure"}}));
  EXPECT_EQ(result.regions.size(), 1u);
  // The take after the failed one starts with the controller reset.
  EXPECT_TRUE(std::any_of(instrument.calls.begin(), instrument.calls.end(),
                          [](const RenderCall& call) { return carries(call, Type::ControlChange, 0, 120, 0.0); }));
  // The hold note is released after the failed take and after the good one
  // (there in the render kept for the take's rest).
  int releases = 0;
  for (const auto& call : instrument.calls)
    if (carries(call, Type::NoteOff, 0, 30, 0.0) && (call.duration == 0.05 || call.duration == LEGATO_REST_RENDER_S))
      ++releases;
  EXPECT_EQ(releases, 2);
}

TEST(LegatoRun, AllFailedRunsEndWithTheFirstErrorAndNoFiles) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  instrument.fail_note = 62;
  auto p = scripted_run(dir.path(), instrument);
  p.pairs = Json::array({{{"source", 60}, {"target", 62}}, {{"source", 64}, {"target", 62}}});
  std::vector<Json> failures;
  p.failed_jobs_out = &failures;
  try {
    (void)sample_legato(p);
    FAIL() << "expected the all-failed error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "All 2 legato jobs failed. First error: scripted render failure");
  }
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "autosampler_legato_up.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "Lead_legato_up.sfz"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "Samples"));
}

TEST(LegatoRun, OneFailureAmongThreeKeepsTheOthers) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  instrument.fail_note = 66;
  auto p = scripted_run(dir.path(), instrument);
  p.pairs = Json::array(
      {{{"source", 60}, {"target", 62}}, {{"source", 64}, {"target", 66}}, {{"source", 62}, {"target", 64}}});
  p.return_regions = true;
  std::vector<Json> failures;
  p.failed_jobs_out = &failures;
  const auto result = sample_legato(p);
  EXPECT_EQ(failures.size(), 1u);
  ASSERT_EQ(result.value().size(), 2u);
  // The returned list is in SFZ order (by target), the sidecar in job order.
  EXPECT_EQ(result.value()[0]["pitch_keycenter"], 62);
  EXPECT_EQ(result.value()[1]["pitch_keycenter"], 64);
  const Json sidecar = parse_json(read_file(dir.path() / "autosampler_legato_up.json"));
  EXPECT_EQ(sidecar["regions"][0]["targetNote"], 62);
  EXPECT_EQ(sidecar["regions"][1]["targetNote"], 64);
}

AudioBuffer<float> constant(std::size_t channels, std::size_t frames, float value) {
  AudioBuffer<float> a(channels, frames);
  std::fill(a.data(), a.data() + channels * frames, value);
  return a;
}

TEST(LegatoTake, OnsetCutAndFadeIn) {
  const double sr = 48000.0;
  const auto full = constant(2, 20000, 0.5f);
  auto take = cut_legato_take(full, 9856, sr);
  ASSERT_EQ(take.frames(), 20000u - 9856u);
  // 72 rising frames: 0 at the start, the value itself at frame 71.
  EXPECT_EQ(take.at(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(take.at(1, 36), 0.5f * 36.0f / 71.0f);
  EXPECT_FLOAT_EQ(take.at(0, 71), 0.5f);
  EXPECT_FLOAT_EQ(take.at(0, 70), 0.5f * 70.0f / 71.0f);
  // An onset at or past the end keeps the whole render, still faded in.
  auto whole = cut_legato_take(constant(1, 100, 1.0f), 100, sr);
  EXPECT_EQ(whole.frames(), 100u);
  EXPECT_EQ(whole.at(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(whole.at(0, 71), 1.0f);
  // Onset 0: nothing cut, no fade.
  EXPECT_EQ(cut_legato_take(constant(1, 100, 1.0f), 0, sr).at(0, 0), 1.0f);
}

// Alternating +-v (no DC) over `frames`, with the last `tail` frames at +-tail_v.
AudioBuffer<float> alternating(std::size_t channels, std::size_t frames, float v, std::size_t tail = 0,
                               float tail_v = 0) {
  AudioBuffer<float> a(channels, frames);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) {
      const float level = f >= frames - tail ? tail_v : v * static_cast<float>(c + 1);
      a.at(c, f) = f % 2 ? level : -level;
    }
  return a;
}

AudioBuffer<float> processed(const AudioBuffer<float>& in, const std::string& mode = "Auto", double gain_db = 0.0) {
  return process_legato_take(in, {}, gain_db, mode, false, -60.0, false, 1000.0);  // the tail is 50 frames
}

TEST(LegatoTake, TailFadeOnlyAboveMinus70dB) {
  const float at_floor = static_cast<float>(0.00031622776601683794);
  EXPECT_EQ(std::abs(processed(alternating(1, 200, 0.5f, 50, at_floor)).at(0, 199)), at_floor);
  EXPECT_EQ(processed(alternating(1, 200, 0.5f, 50, at_floor * 1.01f)).at(0, 199), 0.0f);
  // A take no longer than the tail is never faded.
  EXPECT_EQ(std::abs(processed(alternating(1, 50, 0.5f)).at(0, 49)), 0.5f);
}

TEST(LegatoTake, ChannelModesGainAndDcOffset) {
  const auto mono = processed(alternating(2, 100, 0.2f), "Mono");
  ASSERT_EQ(mono.channels(), 1u);
  EXPECT_FLOAT_EQ(mono.at(0, 0), -0.3f);  // the mean of -0.2 and -0.4
  const auto stereo = processed(alternating(1, 100, 0.2f), "Stereo");
  ASSERT_EQ(stereo.channels(), 2u);
  EXPECT_EQ(stereo.at(1, 1), stereo.at(0, 1));
  EXPECT_EQ(processed(alternating(3, 100, 0.1f), "Auto").channels(), 2u);
  EXPECT_EQ(processed(alternating(3, 100, 0.1f), "Mono").channels(), 1u);
  EXPECT_NEAR(processed(alternating(1, 100, 0.25f), "Auto", 6.020599913279624).at(0, 1), 0.5, 1e-6);

  // A DC of 1e-05 stays; above it in one channel, every channel is centred.
  auto small = constant(2, 10, 1e-05f);
  EXPECT_EQ(processed(small).at(1, 3), 1e-05f);
  auto one = constant(2, 10, 0.0f);
  for (std::size_t f = 0; f < 5; ++f) one.at(1, f) = 0.1f;
  one.at(0, 0) = 0.00002f;
  const auto centred = processed(one);
  EXPECT_FLOAT_EQ(centred.at(1, 0), 0.05f);
  EXPECT_FLOAT_EQ(centred.at(1, 9), -0.05f);
  EXPECT_FLOAT_EQ(centred.at(0, 1), -0.000002f);
}

// Low notes bias the plain mean with their own cycles; taking that out of
// the whole take put an offset into the silence after the release. After
// the removal every tail rests at zero, and a take with no offset at all is
// left as it was rendered.
TEST(LegatoTake, TheSilentTailRestsAtZeroAfterTheDcRemoval) {
  struct Case {
    int note;
    double held_s;
    std::vector<double> dc;
  };
  for (const Case& c : std::vector<Case>{{24, 1.0, {0.0, 0.0}}, {24, 1.0, {0.01, -0.003}}, {26, 0.5, {-0.02}}}) {
    const AudioBuffer<float> take = test::synth_like_take(c.note, c.held_s, c.held_s + 1.0, c.dc);
    const std::string what = "note " + std::to_string(c.note) + " dc " + std::to_string(c.dc[0]);
    double sum = 0.0;
    for (const float v : take.channel(0)) sum += v;
    EXPECT_GT(std::fabs(sum / static_cast<double>(take.frames()) - c.dc[0]), 1e-5) << what;

    const AudioBuffer<float> done = processed(take);
    ASSERT_EQ(done.frames(), take.frames()) << what;
    for (const double mean : test::tail_means(done, 11025)) EXPECT_LT(std::fabs(mean), 1e-5) << what;
    if (std::all_of(c.dc.begin(), c.dc.end(), [](double d) { return d == 0.0; })) {
      EXPECT_TRUE(std::equal(done.data(), done.data() + done.channels() * done.frames(), take.data())) << what;
    }
  }
}

// A note whose own waveform has a mean (Note Expression Synth's sits 0.044
// below zero while it sounds) and a take whose tail, 50 ms after the
// note-off, is too short to rest in at 44.1 kHz but not at 48 or 96 kHz:
// the note's mean was taken out at 44.1 kHz alone, 1.4 dB of its level.
// With what the instrument played after the take, every rate keeps the
// note as rendered; an instrument that rests on an offset has that offset
// taken out, and without anything after the take the plain mean stands.
TEST(LegatoTake, TheOffsetIsTheInstrumentsRestAtEveryRate) {
  const double note_mean = -0.044;
  // Held 1.2 s, released over 8 ms, then rest to 50 ms after the note-off;
  // the whole output sits on `bias`.
  const auto take_at = [&](double rate, double bias) {
    const auto held = static_cast<std::size_t>(1.2 * rate);
    const auto release = static_cast<std::size_t>(0.008 * rate);
    AudioBuffer<float> take(2, held + static_cast<std::size_t>(0.05 * rate));
    for (std::size_t f = 0; f < take.frames(); ++f) {
      const double env = f < held ? 1.0 : f < held + release ? 1.0 - static_cast<double>(f - held) / release : 0.0;
      const double tone = 0.1 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(f) / rate);
      for (std::size_t c = 0; c < 2; ++c) take.at(c, f) = static_cast<float>(env * (tone + note_mean) + bias);
    }
    return take;
  };
  const auto held_mean = [](const AudioBuffer<float>& a, double rate) {
    double sum = 0.0;
    const auto n = static_cast<std::size_t>(1.0 * rate);
    for (std::size_t f = 0; f < n; ++f) sum += a.at(0, f);
    return sum / static_cast<double>(n);
  };
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const double bias : {0.0, 0.01}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " bias " + std::to_string(bias));
      const AudioBuffer<float> take = take_at(rate, bias);
      const AudioBuffer<float> after = constant(2, static_cast<std::size_t>(LEGATO_REST_RENDER_S * rate), bias);
      const auto done = process_legato_take(take, after, 0.0, "Auto", false, -60.0, false, rate);
      EXPECT_NEAR(held_mean(done, rate), note_mean, 1e-4);
      for (const double mean : test::tail_means(done, 256)) EXPECT_NEAR(mean, 0.0, 1e-6);
      if (bias == 0.0) {
        const auto held = static_cast<std::ptrdiff_t>(1.2 * rate);
        EXPECT_TRUE(std::equal(done.channel(0).begin(), done.channel(0).begin() + held, take.channel(0).begin()));
      }
    }
  }
  const double rate = 44100.0;
  const auto alone = process_legato_take(take_at(rate, 0.0), {}, 0.0, "Auto", false, -60.0, false, rate);
  EXPECT_GT(held_mean(alone, rate), note_mean + 0.04);
}

// The same through a run: transitions between low notes that stop at their
// note-off, on an instrument with and without an offset; each written take
// ends in a tail at zero.
TEST(LegatoRun, LowNoteTakesEndAtZero) {
  for (const float dc : {0.0f, 0.01f}) {
    ScratchDir dir;
    ScriptedInstrument instrument;
    instrument.dc = dc;
    auto p = scripted_run(dir.path(), instrument);
    p.pairs = Json::array({{{"source", 24}, {"target", 26}}});
    p.bit_depth = "32";
    p.add_release = true;
    p.release_time = 0.6;
    const auto result = sample_legato(p);
    ASSERT_EQ(result.regions.size(), 1u) << dc;
    const auto [audio, rate] =
        model::load_audio_as_channel_first(result.regions[0]["absolute_path"].get<std::string>());
    const auto tail = static_cast<std::size_t>(0.2 * static_cast<double>(rate));
    ASSERT_GT(audio.frames(), tail) << dc;
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      double peak = 0.0;
      for (std::size_t f = audio.frames() - tail; f < audio.frames(); ++f)
        peak = std::max(peak, std::fabs(static_cast<double>(audio.at(c, f))));
      EXPECT_LT(peak, 1e-5) << "dc " << dc << " channel " << c;
    }
  }
}

TEST(LegatoRun, RegionRecordAndLevels) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  p.bit_depth = "16";
  p.channels = "mono";
  p.plugin_state = "c3RhdGU=";
  p.plugin_state_restored = true;
  p.source_velocity = 90;
  p.return_regions = true;
  p.write_project_files = false;
  const auto result = sample_legato(p);
  ASSERT_EQ(result.regions.size(), 1u);
  const Json& r = result.regions[0];
  EXPECT_EQ(r.size(), 69u);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[22], "loop_mode");
  EXPECT_EQ(keys.back(), "pluginStateRestored");
  EXPECT_EQ(r["id"], "legato_up_62_100_rr1");
  EXPECT_EQ(r["sample"], "Samples/LegUp_D4_v-100.wav");
  EXPECT_EQ(r["channels"], 1);
  EXPECT_EQ(r["channels_str"], "Mono");
  EXPECT_EQ(r["bitDepth"], 16);
  EXPECT_EQ(r["sourceVelocity"], 90);
  EXPECT_EQ(r["recordLength"], 0.3);
  EXPECT_EQ(r["pluginStateCaptured"], true);
  EXPECT_EQ(r["pluginStateRestored"], true);
  EXPECT_EQ(r["group"], "legato_up");
  // While the two notes overlap their tones add up to 0.5 * (90 + 100) / 127.
  EXPECT_NEAR(r["peak_db"].get<double>(), 20.0 * std::log10(0.5 * 190.0 / 127.0), 0.2);
  EXPECT_EQ(r["clipping"], false);
  // Without project files nothing but the take is written.
  EXPECT_TRUE(result.value().is_array());
  EXPECT_FALSE(fs::exists(dir.path() / "Lead_legato_up.sfz"));
  const auto smpl = model::read_wav_sampler_metadata(dir.path() / "Samples" / "LegUp_D4_v-100.wav");
  ASSERT_TRUE(smpl.has_value());
  EXPECT_EQ((*smpl)["pitch_keycenter"], 62);
  p.return_regions = false;
  EXPECT_TRUE(sample_legato(p).value().is_null());
}

TEST(LegatoRun, ProjectFilesExactForm) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  p.project_name = "Solo/Violin \u00e9";
  p.direction = "down";
  p.pairs = Json::array({{{"source", 64}, {"target", 62}}, {{"source", 62}, {"target", 60}}});
  p.velocities = Json{127, 64};
  p.round_robins = 2;
  const auto result = sample_legato(p);
  // The separator in the name never leaves the output folder.
  const fs::path sfz = dir.path() / "Solo_Violin \u00e9_legato_down.sfz";
  EXPECT_EQ(result.value(), Json(sfz.string()));
  const std::string sfz_text = read_file(sfz);
  const auto lines = test::lines_of(sfz_text);
  ASSERT_EQ(lines.size(), 5u + 8u + 1u);
  EXPECT_EQ(lines[0], "// SFZ Legato Down: Solo/Violin \u00e9");
  EXPECT_EQ(lines[1], "// Generated by Brannock");
  EXPECT_EQ(lines[3], "<group>");
  EXPECT_EQ(lines[4], "  ampeg_release=0.1");
  // Sorted by target, lower velocity, round robin: 60 first.
  EXPECT_EQ(lines[6].rfind(
                "<region> sample=Samples/LegDwn_C4_v-64_rr1.wav pitch_keycenter=60 lokey=60 hikey=60 lovel=0 hivel=95",
                0),
            0u)
      << lines[6];
  EXPECT_NE(lines[7].find("LegDwn_C4_v-64_rr2.wav"), std::string::npos);
  EXPECT_NE(lines[13].find("LegDwn_D4_v-127_rr2.wav"), std::string::npos);

  const std::string text = read_file(dir.path() / "autosampler_legato_down.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(
      text.rfind("{\n  \"project_name\": \"Solo/Violin \\u00e9\",\n  \"legato_direction\": \"down\",\n  \"regions\": [",
                 0),
      0u);
  const Json sidecar = parse_json(text);
  EXPECT_EQ(sidecar["regions"].size(), 8u);
  EXPECT_EQ(sidecar["regions"][0]["fileName"], "LegDwn_D4_v-64_rr1.wav");  // job order
  EXPECT_EQ(sidecar["config"], (Json{{"mode", "legato"},
                                     {"direction", "down"},
                                     {"pre_trigger_ms", 200},
                                     {"overlap_ms", 60},
                                     {"source_velocity", 1},
                                     {"sustain_time", 0.3},
                                     {"release_time", 0.1},
                                     {"sample_rate", 8000},
                                     {"bit_depth", "24"},
                                     {"channels", "Auto"}}));
  EXPECT_EQ(to_json_text(sidecar, JsonStyle::File), text);
}

TEST(LegatoRun, SidecarFailureIsReportedAndTheRunSucceeds) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  fs::create_directories(dir.path() / "autosampler_legato_up.json");
  const auto result = sample_legato(p);
  ASSERT_TRUE(result.sidecar_error.has_value());
  EXPECT_FALSE(result.sidecar_error->empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "autosampler_legato_up.json"));
  EXPECT_NE(read_file(dir.path() / "Lead_legato_up.sfz").find("LegUp_D4_v-100.wav"), std::string::npos);
}

TEST(LegatoRun, RefusedNamesRenderNothing) {
  for (const std::pair<std::string, std::string>& names :
       {std::pair<std::string, std::string>{"Lead\n<region> sample=x.wav", "up"},
        {"Lead", "up\r"},
        {std::string("Le\0ad", 5), "up"}}) {
    ScratchDir dir;
    ScriptedInstrument instrument;
    auto p = scripted_run(dir.path(), instrument);
    p.project_name = names.first;
    p.direction = names.second;
    EXPECT_THROW(sample_legato(p), ValueError);
    EXPECT_TRUE(instrument.calls.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "Samples"));
  }
}

TEST(LegatoRun, EmptyPlanStillWritesHeaderOnlyFiles) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  p.velocities = Json::array();  // the pair has no velocity of its own: no job
  std::vector<std::string> progress;
  p.progress_callback = [&](std::int64_t c, std::int64_t t, const std::string& l, std::int64_t, double) {
    progress.push_back(std::to_string(c) + "/" + std::to_string(t) + " " + l);
  };
  (void)sample_legato(p);
  EXPECT_TRUE(instrument.calls.empty());
  EXPECT_EQ(progress, std::vector<std::string>{"0/0 Complete"});
  EXPECT_EQ(read_file(dir.path() / "Lead_legato_up.sfz"),
            "// SFZ Legato Up: Lead\n// Generated by Brannock\n\n<group>\n  ampeg_release=0.1\n\n");
  EXPECT_EQ(parse_json(read_file(dir.path() / "autosampler_legato_up.json"))["regions"], Json::array());
}

TEST(LegatoRun, FailedWriteLeavesNoFile) {
  ScratchDir dir;
  ScriptedInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  // The writer's temporary cannot be created: a folder (with content) holds its name.
  const fs::path blocker = dir.path() / "Samples" / "LegUp_D4_v-100.wav.part";
  fs::create_directories(blocker);
  std::ofstream(blocker / "keep") << "x";
  std::vector<Json> failures;
  p.failed_jobs_out = &failures;
  EXPECT_THROW(sample_legato(p), RuntimeError);
  ASSERT_EQ(failures.size(), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "Samples")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"LegUp_D4_v-100.wav.part"});
}

// An instrument whose renders that play a target note come out spoiled by
// that note's case, in the middle of the render.
class SpoilingInstrument : public ScriptedInstrument {
 public:
  std::map<int, std::function<void(AudioBuffer<float>&)>> spoil;  // by target note

  RenderResult render(const std::vector<MidiMessage>& messages, const RenderOptions& options) override {
    RenderResult rendered = ScriptedInstrument::render(messages, options);
    if (!rendered) return rendered;
    RenderedArray& out = *rendered;
    const std::size_t ch = out.shape[0], frames = out.shape[1];
    for (const auto& [note, spoil_it] : spoil) {
      const bool plays = std::any_of(messages.begin(), messages.end(), [note](const MidiMessage& m) {
        return m.type == Type::NoteOn && m.note == note && m.channel == 0;
      });
      if (!plays || frames < 400) continue;
      const std::size_t at = frames / 2;
      AudioBuffer<float> part(ch, 200);
      for (std::size_t c = 0; c < ch; ++c)
        for (std::size_t f = 0; f < 200; ++f) part.at(c, f) = out.data[c * frames + at + f];
      spoil_it(part);
      for (std::size_t c = 0; c < ch; ++c)
        for (std::size_t f = 0; f < 200; ++f) out.data[c * frames + at + f] = part.at(c, f);
    }
    return rendered;
  }
};

// A take holding a sample that is no number fails by name, leaves nothing
// under its name, and the run goes on; one holding full scale as DC is
// written and named with its region, checked as it was recorded, before its
// resting offset is taken away.
TEST(LegatoRun, RefusesTakesThatAreNoNumberAndNamesFullScaleDc) {
  ScratchDir dir;
  SpoilingInstrument instrument;
  auto p = scripted_run(dir.path(), instrument);
  const std::vector<test::SpoiledTake> cases = test::spoiled_takes();
  const int targets[] = {62, 65, 69, 72, 76};
  ASSERT_EQ(cases.size(), std::size(targets));
  p.pairs = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    p.pairs.push_back({{"source", targets[i] - 2}, {"target", targets[i]}});
    instrument.spoil[targets[i]] = cases[i].spoil;
  }
  std::vector<Json> failures;
  p.failed_jobs_out = &failures;
  const auto result = sample_legato(p);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "Samples")) files.push_back(e.path().filename().string());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "LegUp_" + midi_note_to_name(std::int64_t{targets[i]}) + "_v-100.wav";
    const auto region = std::find_if(result.regions.begin(), result.regions.end(),
                                     [&](const Json& r) { return r["targetNote"] == targets[i]; });
    const bool on_disk = std::find(files.begin(), files.end(), name) != files.end();
    if (cases[i].refusal) {
      EXPECT_EQ(region, result.regions.end());
      EXPECT_FALSE(on_disk);
      ASSERT_LT(failed, failures.size());
      // Checked as recorded: the count is the spoiled take's own, before its
      // offset removal could spread it.
      EXPECT_EQ(failures[failed++]["error"], *cases[i].refusal_for(name));
      continue;
    }
    ASSERT_NE(region, result.regions.end());
    EXPECT_TRUE(on_disk);
    if (const auto warning = cases[i].warning_for(name)) {
      EXPECT_EQ(region->value("warnings", Json()), Json::array({*warning})) << region->dump();
    } else {
      EXPECT_FALSE(region->contains("warnings")) << region->dump();
    }
  }
  EXPECT_EQ(failed, failures.size());
}

// A shard renders a legato direction from the record of the batch's legato
// settings: every setting it carries reads back as the batch gave it.
TEST(LegatoRun, SettingsRecordReadsBackAsGiven) {
  SampleLegatoParams p;
  p.plugin_path = "/plugins/Lead.vst3";
  p.output_dir = "/out/Lead";
  p.project_name = "Lead";
  p.direction = "down";
  p.pairs = Json::array({{{"source", 64}, {"target", 62}, {"velocity", 90}}});
  p.velocities = Json::array({40, 110});
  p.source_velocity = 70;
  p.pre_trigger_ms = 150;
  p.overlap_ms = 45;
  p.sustain_time = 2.5;
  p.release_time = 0.75;
  p.sample_rate = 96000;
  p.bit_depth = "16";
  p.channels = "Mono";
  p.trim_silence = true;
  p.trim_threshold = -48.0;
  p.input_gain_db = 3.0;
  p.auto_tail_detect = false;
  p.add_release = true;
  p.round_robins = 3;
  p.plugin_state = "c3RhdGU=";
  p.plugin_latency_samples = 128;
  p.plugin_state_restored = true;
  p.preserve_plugin_state = false;
  p.write_project_files = false;
  p.return_regions = true;
  p.midi = MidiPerformanceSettings::from_payload(Json{{"keyswitch_note", 24},
                                                      {"keyswitch_velocity", 90},
                                                      {"keyswitch_hold_notes", Json::array({30, 31})},
                                                      {"articulation_cc", 1},
                                                      {"articulation_cc_value", 64},
                                                      {"articulation_program", 5},
                                                      {"midi_channel", 2},
                                                      {"pre_roll_ms", 300},
                                                      {"tempo", 96.0}});
  p.use_zero = true;
  p.replace_existing = true;

  const Json record = legato_params_record(p);
  const SampleLegatoParams back = legato_params_from_record(record);
  EXPECT_EQ(legato_params_record(back), record);
  EXPECT_EQ(back.output_dir, p.output_dir);
  EXPECT_EQ(back.plugin_state, p.plugin_state);
  EXPECT_EQ(back.plugin_latency_samples, 128);
  EXPECT_FALSE(back.preserve_plugin_state);
  EXPECT_EQ(back.midi.tempo, 96.0);
}

// A MIDI key that did not convert where the batch read it travels to the
// shard as given, so the shard's run fails on it as the batch's would have.
TEST(LegatoRun, SettingsRecordCarriesAValueThatDidNotConvertAsGiven) {
  SampleLegatoParams p;
  p.midi = MidiPerformanceSettings::from_payload(Json{{"keyswitch_hold_notes", "low C"}, {"midi_channel", 3}});
  const Json record = legato_params_record(p);
  EXPECT_EQ(record["keyswitch_hold_notes"], "low C");
  EXPECT_EQ(record["midi_channel"], 3);
  const SampleLegatoParams back = legato_params_from_record(record);
  EXPECT_THROW(back.midi.keyswitch_hold_notes.get(), ValueError);
  EXPECT_EQ(back.midi.midi_channel.get(), 3);
}

}  // namespace
}  // namespace qm::sampling
