// The pieces of a real-time capture that need no audio stream: plan
// reading, take finalisation, region records and the instrument text.
#include <gtest/gtest.h>

#include <cmath>

#include "../engine/engine_support.hpp"
#include "../engine/capture_record_keys.hpp"
#include "../engine/spoiled_takes.hpp"
#include "common/errors.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "sampling/live/live_capture.hpp"

namespace qm::sampling {
namespace {

using test::ScratchDir;

CaptureSettings settings(int sr = 48000) {
  CaptureSettings s;
  s.engine_sr = s.sr = sr;
  return s;
}

AudioBuffer<float> filled(std::size_t channels, std::size_t frames, float value) {
  return AudioBuffer<float>(channels, frames, value);
}

// Two channels of 400 frames between 0.25 and -0.25, spoiled as `c` says.
AudioBuffer<float> spoiled(const test::SpoiledTake& c) {
  AudioBuffer<float> take = filled(2, 400, 0.25f);
  for (std::size_t f = 0; f < take.frames(); f += 2) take.at(0, f) = take.at(1, f) = -0.25f;
  c.spoil(take);
  return take;
}

// The region of `take` under `name` answers as `c` says: refused by its
// reason, leaving nothing under the name, or written with the one warning
// the case names, or none.
void expect_judged(const test::SpoiledTake& c, const AudioBuffer<float>& take, const std::string& name,
                   const CaptureRegionSpec& spec, const CaptureSettings& s) {
  if (const auto refusal = c.refusal_for(name)) {
    try {
      (void)build_capture_region(take, name, spec, s);
      ADD_FAILURE() << "a take with samples that are no number is refused";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), *refusal);
    }
    EXPECT_FALSE(std::filesystem::exists(s.samples_abs / name));
    return;
  }
  const Json r = build_capture_region(take, name, spec, s);
  EXPECT_TRUE(std::filesystem::exists(s.samples_abs / name));
  if (const auto warning = c.warning_for(name)) EXPECT_EQ(r["warnings"], Json::array({*warning})) << r.dump();
  else EXPECT_FALSE(r.contains("warnings")) << r.dump();
}

TEST(LiveCaptureSettings, PlanValuesDefaultsAndRefusals) {
  const CaptureSettings d = read_capture_settings(Json{{"output_dir", "/tmp/x"}}, 48000, 256);
  EXPECT_EQ(d.project_name, "Instrument");
  EXPECT_EQ(d.sr, 48000);
  EXPECT_FALSE(d.resample);
  EXPECT_EQ(d.wav_subtype, "PCM_24");
  EXPECT_EQ(d.channel_mode, "Auto");
  EXPECT_EQ(d.expected_ch, 0);
  EXPECT_DOUBLE_EQ(d.block_dur, 256.0 / 48000.0);
  EXPECT_EQ(d.samples_abs, std::filesystem::path("/tmp/x/Samples"));

  const CaptureSettings s = read_capture_settings(Json{{"output_dir", "/o"},
                                                       {"sample_rate", 44100},
                                                       {"bit_depth", 16},
                                                       {"channels", "mono"},
                                                       {"pre_trigger_ms", -20},
                                                       {"overlap_ms", 0}},
                                                  48000, 128);
  EXPECT_TRUE(s.resample);
  EXPECT_EQ(s.sr, 44100);
  EXPECT_EQ(s.wav_subtype, "PCM_16");
  EXPECT_EQ(s.expected_ch, 1);
  EXPECT_DOUBLE_EQ(s.pre_trigger_s, 0.0);
  EXPECT_DOUBLE_EQ(s.overlap_s, 0.001);

  struct Bad {
    Json plan;
    std::string starts;
  };
  const std::vector<Bad> bad = {
      {Json::object(), "Capture plan has no output_dir"},
      {Json{{"output_dir", "/o"}, {"project_name", "../evil"}}, "Invalid project name: "},
      {Json{{"output_dir", "/o"}, {"project_name", "a/b"}}, "Invalid project name: "},
      {Json{{"output_dir", "/o"}, {"project_name", "two\nlines"}}, "Invalid project name: "},
      {Json{{"output_dir", "/o"}, {"project_name", std::string("nul\0x", 5)}}, "Invalid project name: "},
      {Json{{"output_dir", "/o"}, {"sustain_time", "long"}}, ""},
      {Json{{"output_dir", "/o"}, {"sustain_time", "nan"}}, ""},
      {Json{{"output_dir", "/o"}, {"sustain_time", 1e9}}, "Capture note longer than 10 minutes."},
  };
  for (const auto& b : bad) {
    try {
      (void)read_capture_settings(b.plan, 48000, 128);
      ADD_FAILURE() << "accepted " << b.plan.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(b.starts, 0), 0u) << e.what();
    }
  }
}

TEST(LiveCaptureFinalize, ChannelLayoutGainAndDcOffset) {
  // A two-channel take: left 0.5, right 0.1 -> mono mean 0.3, then its DC
  // (way above 1e-05) is removed.
  AudioBuffer<float> two(2, 100);
  for (std::size_t f = 0; f < 100; ++f) {
    two.at(0, f) = (f % 2 ? 0.5f : -0.5f) + 0.25f;
    two.at(1, f) = (f % 2 ? 0.1f : -0.1f) + 0.25f;
  }
  CaptureSettings s = settings();
  s.channel_mode = "Mono";
  AudioBuffer<float> mono = finalize_take(two, s);
  ASSERT_EQ(mono.channels(), 1u);
  EXPECT_NEAR(mono.at(0, 1), 0.3f, 1e-6);  // (0.75 + 0.35) / 2 - 0.25
  EXPECT_NEAR(mono.at(0, 0), -0.3f, 1e-6);

  s.channel_mode = "Stereo";
  AudioBuffer<float> one(1, 10);
  for (std::size_t f = 0; f < 10; ++f) one.at(0, f) = f % 2 ? 0.2f : -0.2f;
  AudioBuffer<float> st = finalize_take(one, s);
  ASSERT_EQ(st.channels(), 2u);
  EXPECT_EQ(st.at(1, 3), st.at(0, 3));

  s.channel_mode = "Auto";
  EXPECT_EQ(finalize_take(filled(4, 10, 0.0f), s).channels(), 2u);
  EXPECT_EQ(finalize_take(filled(1, 10, 0.0f), s).channels(), 1u);

  // A DC at the limit stays; one channel above it centres every channel.
  AudioBuffer<float> small(2, 10);
  for (std::size_t f = 0; f < 10; ++f) small.at(0, f) = 0.000009f, small.at(1, f) = 0.5f + (f % 2 ? 0.1f : -0.1f);
  AudioBuffer<float> centred = finalize_take(small, s);
  EXPECT_NEAR(centred.at(0, 0), 0.0f, 1e-7);
  EXPECT_NEAR(centred.at(1, 1), 0.1f, 1e-6);
  AudioBuffer<float> tiny = filled(2, 10, 0.000009f);
  EXPECT_FLOAT_EQ(finalize_take(tiny, s).at(1, 5), 0.000009f);

  // +6 dB doubles (10^0.3) an alternating take without DC.
  s.input_gain_db = 6.0;
  AudioBuffer<float> alt(1, 4);
  for (std::size_t f = 0; f < 4; ++f) alt.at(0, f) = f % 2 ? 0.1f : -0.1f;
  EXPECT_NEAR(finalize_take(alt, s).at(0, 1), 0.1 * std::pow(10.0, 0.3), 1e-6);

  // 48 kHz to 44.1 kHz: the take is converted before anything else.
  CaptureSettings down = settings(48000);
  down.sr = 44100;
  down.resample = true;
  AudioBuffer<float> second(2, 48000);
  for (std::size_t f = 0; f < 48000; ++f)
    second.at(0, f) = second.at(1, f) = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * f / 48000.0));
  EXPECT_NEAR(static_cast<double>(finalize_take(second, down).frames()), 44100.0, 2.0);

  // No frames: nothing to do, no failure.
  EXPECT_EQ(finalize_take(AudioBuffer<float>(2, 0), settings()).frames(), 0u);
}

TEST(LiveCaptureFinalize, TailFadeOnlyAboveMinus70DbAndLongerThanTheTail) {
  const CaptureSettings s = settings(48000);
  auto alternating = [](std::size_t frames, float level) {
    AudioBuffer<float> a(1, frames);
    for (std::size_t f = 0; f < frames; ++f) a.at(0, f) = f % 2 ? level : -level;
    return a;
  };
  // 2400 frames is the tail at 48 kHz: a take of exactly that is left alone.
  EXPECT_FLOAT_EQ(finalize_take(alternating(2400, 0.5f), s).at(0, 2399), 0.5f);
  // (An even length keeps the alternating take free of DC.)
  AudioBuffer<float> faded = finalize_take(alternating(2402, 0.5f), s);
  EXPECT_EQ(faded.at(0, 2401), 0.0f);
  EXPECT_LT(std::fabs(faded.at(0, 2300)), 0.5f * 0.05f);
  EXPECT_FLOAT_EQ(faded.at(0, 0), -0.5f);
  // -70 dBFS is 0.000316: at 0.0003 there is no fade.
  EXPECT_FLOAT_EQ(finalize_take(alternating(5000, 0.0003f), s).at(0, 4999), 0.0003f);
}

TEST(LiveCaptureRegion, RecordKeysFileAndPeak) {
  ScratchDir dir;
  CaptureSettings s = settings(44100);
  s.samples_abs = dir.path();
  s.wav_subtype = "FLOAT";
  AudioBuffer<float> take(2, 4410);
  for (std::size_t f = 0; f < take.frames(); ++f) take.at(0, f) = take.at(1, f) = f % 2 ? 0.5f : -0.5f;
  CaptureRegionSpec spec;
  spec.root = 60;
  spec.lo_key = 58;
  spec.hi_key = 61;
  spec.capture_velocity = 127;
  spec.layer_index = 3;
  spec.layer_name = "Note Off";
  spec.trigger = "release";
  spec.extra = Json{{"volume", -3.0}, {"type", "x"}};
  const Json r = build_capture_region(take, "a.wav", spec, s);

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const std::vector<std::string> want = test::capture_record_keys({"type"});
  EXPECT_EQ(keys, want);
  EXPECT_EQ(r["id"], "Note_Off_60_127_rr1");
  EXPECT_EQ(r["sample"], "Samples/a.wav");
  EXPECT_EQ(r["volume"], -3.0);  // replaced in place
  EXPECT_EQ(r["trigger"], "release");
  EXPECT_NEAR(r["peak_db"].get<double>(), 20.0 * std::log10(0.5), 1e-6);
  EXPECT_EQ(r["clipped"], false);
  EXPECT_EQ(r["channels_str"], "Stereo");
  EXPECT_EQ(r["captureMode"], "realtime");
  const auto smpl = model::read_wav_sampler_metadata(dir.path() / "a.wav");
  ASSERT_TRUE(smpl.has_value());
  EXPECT_EQ((*smpl)["pitch_keycenter"], 60);

  // Silence reads -90 dB; a take reaching 1.0 clips.
  CaptureRegionSpec plain;
  EXPECT_EQ(build_capture_region(filled(1, 100, 0.0f), "z.wav", plain, s)["peak_db"], -90.0);
  EXPECT_EQ(build_capture_region(filled(1, 100, 1.0f), "c.wav", plain, s)["clipped"], true);
}

TEST(LiveCaptureRegion, AFailedWriteLeavesNoFile) {
  ScratchDir dir;
  CaptureSettings s = settings();
  s.samples_abs = dir.path();
  s.wav_subtype = "NO_SUCH_SUBTYPE";
  EXPECT_ANY_THROW(build_capture_region(filled(2, 100, 0.1f), "bad.wav", CaptureRegionSpec{}, s));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A take holding a sample that is no number is refused by name and leaves
// nothing under its name; one holding full scale as DC is written and
// named on its region.
TEST(LiveCaptureRegion, RefusesSamplesThatAreNoNumberAndNamesFullScaleDc) {
  ScratchDir dir;
  CaptureSettings s = settings();
  s.samples_abs = dir.path();
  int n = 0;
  for (const test::SpoiledTake& c : test::spoiled_takes()) {
    SCOPED_TRACE(c.what);
    expect_judged(c, spoiled(c), "T" + std::to_string(n++) + ".wav", CaptureRegionSpec{}, s);
  }
}

// A take is judged as it was recorded when its part as recorded is given:
// the finishing that took an offset away (here 0.01) moved held full scale
// off it, and the take is still named; and what no number is stays refused.
TEST(LiveCaptureRegion, JudgesTheTakeAsRecorded) {
  ScratchDir dir;
  CaptureSettings s = settings();
  s.samples_abs = dir.path();
  int n = 0;
  for (const test::SpoiledTake& c : test::spoiled_takes()) {
    SCOPED_TRACE(c.what);
    const AudioBuffer<float> recorded = spoiled(c);
    AudioBuffer<float> finished = recorded;
    for (std::size_t i = 0; i < finished.channels() * finished.frames(); ++i) finished.data()[i] -= 0.01f;
    CaptureRegionSpec spec;
    spec.recorded = &recorded;
    expect_judged(c, finished, "R" + std::to_string(n++) + ".wav", spec, s);
  }
}

TEST(LiveCaptureSfz, HeaderThenRegionsByKeyVelocityAndRoundRobin) {
  auto region = [](int key, int lovel, Json pos, const char* file) {
    return Json{{"sample", std::string("Samples/") + file},
                {"pitch_keycenter", key},
                {"lokey", key},
                {"hikey", key},
                {"lovel", lovel},
                {"hivel", 127},
                {"seq_length", 2},
                {"seq_position", pos}};
  };
  const std::string text = capture_sfz_text("Keys", {region(62, 0, 1, "d.wav"), region(60, 64, 1, "b.wav"),
                                                     region(60, 0, 2, "a2.wav"), region(60, 0, nullptr, "a1.wav")});
  const auto lines = test::lines_of(text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "// SFZ Instrument: Keys (real-time capture)");
  EXPECT_EQ(lines[1], "<group>");
  EXPECT_EQ(lines[2], "  ampeg_release=0.1");
  EXPECT_EQ(lines[3], "");
  const std::vector<std::string> order = {"a1.wav", "a2.wav", "b.wav", "d.wav"};
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_NE(lines[4 + i].find("sample=Samples/" + order[i]), std::string::npos) << lines[4 + i];
}

}  // namespace
}  // namespace qm::sampling
