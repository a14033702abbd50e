// Root-key detection: tones of known pitch made by sox and in memory, the
// refusals in their order, and the records' exact shape.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_root_key.hpp"
#include "analysis/pitch_units.hpp"
#include "model/audio_io.hpp"
#include "../pitch_support.hpp"

namespace qm::analysis {
namespace {

using testing::midi_hz;
using testing::ScratchDir;
using testing::sox_tone;

AudioBuffer<double> rows(const std::vector<std::vector<double>>& channels) {
  AudioBuffer<double> b(channels.size(), channels.empty() ? 0 : channels[0].size());
  for (std::size_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), b.channel(c).begin());
  return b;
}

// A louder first 10 ms window ends the attack at once, so that frames start
// at the 50 ms minimum whatever the tone.
std::vector<double> with_attack(std::vector<double> x, int rate) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(rate / 100) && i < x.size(); ++i) x[i] *= 1.8;
  return x;
}

std::string reason(const Json& r) { return r.value("reason", std::string("<success>")); }

TEST(PitchRootKey, FindsTheNoteAndDetuneOfSteadyTones) {
  ScratchDir dir;
  struct Case {
    const char* kind;
    double midi;
    double cents;
    int rate;
    int channels;
  };
  const std::vector<Case> cases = {
      // Low pure sines: DetuneAgreesWithTheFineTuneMeasurement.
      {"sine", 69, 0, 44100, 1},      {"sawtooth", 33, -20, 48000, 2}, {"pluck", 57, 12, 22050, 1},
      {"sawtooth", 81, 30, 96000, 1}, {"sine", 76, -35, 48000, 1},     {"square", 64, 8, 44100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {:+} cents at {} Hz", c.kind, c.midi, c.cents, c.rate));
    // Fading out over the last 0.8 s ends the "attack" early, as a real
    // note's decay does; a perfectly flat tone may peak in any window.
    const auto path = sox_tone(dir.path() / "tone.wav", c.kind, midi_hz(c.midi + c.cents / 100.0), 1.0, c.rate,
                               c.channels, 0.5, "fade t 0 -0 0.8");
    auto [audio, rate] = model::load_audio_as_channel_first(path);
    const Json r = detect_root_key(audio, rate);
    ASSERT_TRUE(r.at("success").get<bool>()) << r.dump();
    EXPECT_EQ(r["rootKey"], static_cast<int>(c.midi));
    EXPECT_NEAR(r["detuneCents"].get<double>(), c.cents, 3.0);
    EXPECT_FALSE(r["needsReview"].get<bool>());
    EXPECT_EQ(r["noteName"], midi_to_note_name(c.midi));
  }
}

// The detune of the root-key detection is the fine-tune measurement's on the
// same file: pure tones from 55 Hz to 2 kHz (where YIN alone reads up to 9
// cents sharp) and sampled takes.
TEST(PitchRootKey, DetuneAgreesWithTheFineTuneMeasurement) {
  ScratchDir dir;
  struct Case {
    const char* kind;
    double hz;  // the tone's frequency
    int rate;
  };
  const std::vector<Case> cases = {
      {"sine", 55.0, 44100},
      {"sine", 110.0, 44100},
      {"sine", 220.0, 48000},
      {"sine", midi_hz(60), 44100},
      {"sine", midi_hz(57), 48000},
      {"sine", midi_hz(60.23), 44100},
      {"sine", midi_hz(45.4), 48000},
      {"sine", 440.0, 44100},
      {"sine", 1000.0, 48000},
      {"sine", 2000.0, 44100},
      {"sawtooth", midi_hz(40.3), 48000},
      {"pluck", midi_hz(57.12), 44100},
      {"square", midi_hz(64.08), 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:.2f} Hz at {} Hz", c.kind, c.hz, c.rate));
    const auto path = sox_tone(dir.path() / "tone.wav", c.kind, c.hz, 1.0, c.rate, 1, 0.5, "fade t 0 -0 0.8");
    auto [audio, rate] = model::load_audio_as_channel_first(path);
    const Json r = detect_root_key(audio, rate);
    ASSERT_TRUE(r.at("success").get<bool>()) << r.dump();
    const Json ft = measure_fine_tune(audio, rate, r["rootKey"].get<double>());
    ASSERT_TRUE(ft.at("success").get<bool>()) << ft.dump();
    EXPECT_NEAR(r["detuneCents"].get<double>(), ft["detuneCents"].get<double>(), 1.0);
    if (std::string(c.kind) == "sine") {
      // And both are right.
      const double truth = 100.0 * (*hz_to_midi(c.hz) - r["rootKey"].get<double>());
      EXPECT_NEAR(r["detuneCents"].get<double>(), truth, 1.0);
    }
  }
}

// A steady tone has no attack to skip, and its level and start phase only
// move which 10 ms window happens to be the loudest by a hair: the note is
// found at every level and phase, in memory and as a 16-bit file holds it.
TEST(PitchRootKey, SteadyToneIsFoundAtEveryLevelAndPhase) {
  constexpr int rate = 44100;
  constexpr double hz = 261.6;
  std::vector<double> levels = {0.4, 0.5, 0.8};
  for (double db = -40.0; db <= 0.0; db += 2.0) levels.push_back(std::pow(10.0, db / 20.0));
  for (const double level : levels) {
    for (const double phase : {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.5}) {
      for (const bool sixteen_bit : {false, true}) {
        SCOPED_TRACE(fmt::format("level {:.4f} phase {} {}", level, phase, sixteen_bit ? "16-bit" : "float"));
        std::vector<double> x(rate);
        for (std::size_t i = 0; i < x.size(); ++i) {
          x[i] = level * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase);
          if (sixteen_bit) x[i] = std::round(x[i] * 32767.0) / 32767.0;
        }
        const Json r = detect_root_key(rows({x}), rate);
        EXPECT_TRUE(r.at("success").get<bool>()) << r.dump();
        if (!r.at("success").get<bool>()) continue;
        EXPECT_LE(r["report"]["attackEndSample"].get<int>(), rate / 10);
        EXPECT_EQ(r["rootKey"], 60);
        EXPECT_NEAR(r["detuneCents"].get<double>(), 100.0 * (*hz_to_midi(hz) - 60.0), 1.0);
      }
    }
  }
}

TEST(PitchRootKey, SuccessRecordShape) {
  const std::vector<double> tone = with_attack(testing::saw(48000, midi_hz(60.1), 48000.0), 48000);
  const Json r = detect_root_key(rows({tone}), 48000);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "rootKey", "detectedRootKey", "detectedMidiNote", "noteName",
                                            "pitchHz", "frequencyHz", "midiFloat", "detuneCents", "centsOffset",
                                            "confidence", "reliabilityScore", "pitchStability", "voicedFrameRatio",
                                            "octaveCorrected", "needsReview", "warnings", "method", "report"}));
  EXPECT_EQ(r["rootKey"], r["detectedRootKey"]);
  EXPECT_EQ(r["rootKey"], r["detectedMidiNote"]);
  EXPECT_EQ(r["pitchHz"], r["frequencyHz"]);
  EXPECT_EQ(r["detuneCents"], r["centsOffset"]);
  EXPECT_EQ(r["confidence"], r["reliabilityScore"]);
  EXPECT_EQ(r["method"], "hybrid-pitch");
  EXPECT_EQ(r["warnings"], Json::array());
  const Json& rep = r["report"];
  EXPECT_EQ(rep["framesTotal"].get<int>() * r["voicedFrameRatio"].get<double>(), rep["validFrames"].get<int>() * 1.0)
      << "ratio rounded to 3 decimals of whole counts";
  EXPECT_EQ(rep["pitchStabilityCents"], rep["centsStdDev"]);
  EXPECT_EQ(rep["method"], "hybrid_yin_hps_octave_guard");
  EXPECT_EQ(rep["attackEndSample"], 2400);
  // Two identical channels are the same sample as one of them.
  EXPECT_EQ(detect_root_key(rows({tone, tone}), 48000), r);
}

TEST(PitchRootKey, RefusalsInTheirOrder) {
  const std::vector<double> tone = testing::saw(48000, 220.0, 48000.0);
  struct Case {
    const char* what;
    std::vector<double> signal;
    int rate;
    RootKeyOptions options;
    const char* reason;
  };
  RootKeyOptions same;
  same.start = 1000;
  same.end = 1000;
  RootKeyOptions negative_end;
  negative_end.end = -5;
  RootKeyOptions short_range;
  short_range.end = 7199;
  RootKeyOptions exact_range;
  exact_range.start = -300;  // counts as 0
  exact_range.end = 7200;
  // At 8000 Hz a fast decay ends the attack in the second 10 ms window, so
  // frames start at 50 ms (400 samples): 900 samples remain, enough for the
  // 100 ms test but not for one 1024-sample frame.
  std::vector<double> decay = testing::saw(1300, 200.0, 8000.0);
  for (std::size_t i = 0; i < decay.size(); ++i) decay[i] *= std::exp(-static_cast<double>(i) / 60.0) + 0.05;
  const std::vector<Case> cases = {
      {"start equals end", tone, 48000, same, "Invalid sample range (start >= end)"},
      {"negative end", tone, 48000, negative_end, "Invalid sample range (start >= end)"},
      {"7199 samples at 48 kHz", tone, 48000, short_range, "Sample too short — need at least 150ms"},
      {"short silence is short first",
       std::vector<double>(7000, 0.0),
       48000,
       {},
       "Sample too short — need at least 150ms"},
      {"silence", std::vector<double>(48000, 0.0), 48000, {}, "Sample is completely silent"},
      {"pure offset", std::vector<double>(48000, 0.25), 48000, {}, "Sample is completely silent"},
      {"no frame after the attack", decay, 8000, {}, "Could not extract audio frames"},
      {"noise", testing::noise(48000), 48000, {}, "Sample appears to be a drum or noise — no stable harmonic content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reason(detect_root_key(rows({c.signal}), c.rate, c.options)), c.reason);
  }
  // Exactly 150 ms pass the length test (and then, too short for frames
  // after the attack, fail later).
  EXPECT_NE(reason(detect_root_key(rows({tone}), 48000, exact_range)), "Sample too short — need at least 150ms");
}

TEST(PitchRootKey, FailureRecordShape) {
  const Json plain = pitch_failure("r");
  EXPECT_EQ(plain, (Json{{"success", false},
                         {"reason", "r"},
                         {"confidence", 0.0},
                         {"reliabilityScore", 0.0},
                         {"needsReview", true},
                         {"warnings", {"r"}},
                         {"report", {{"failureReason", "r"}}}}));
  const Json partial{{"framesTotal", 10}, {"failureReason", "old"}, {"x", 1}};
  const Json with = pitch_failure("r", partial);
  EXPECT_EQ(with["report"].dump(), R"({"framesTotal":10,"failureReason":"r","x":1})");
  EXPECT_EQ(partial["failureReason"], "old") << "the caller's record stays as it was";
  EXPECT_TRUE(with["confidence"].is_number_float());
}

TEST(PitchRootKey, UnstablePitchNeedsReviewOrIsRefused) {
  const std::vector<double> wobble = testing::vibrato_saw(96000, 330.0, 48000.0, 120.0, 3.0);
  const Json refused = detect_root_key(rows({wobble}), 48000);
  ASSERT_FALSE(refused["success"].get<bool>());
  EXPECT_EQ(refused["reason"], "Pitch is unstable. Review manually.");
  std::vector<std::string> keys;
  for (auto it = refused["report"].begin(); it != refused["report"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pitchStabilityCents", "reliabilityScore", "pitchHz", "failureReason"}));
  EXPECT_GT(refused["report"]["pitchStabilityCents"].get<double>(), 35.0);

  RootKeyOptions allow;
  allow.allow_uncertain = true;
  const Json kept = detect_root_key(rows({wobble}), 48000, allow);
  ASSERT_TRUE(kept["success"].get<bool>()) << kept.dump();
  EXPECT_TRUE(kept["needsReview"].get<bool>());
  EXPECT_EQ(kept["warnings"][0], "Pitch is unstable. Review manually.");
  EXPECT_EQ(kept["rootKey"], 64);  // 330 Hz is E4 + 2 cents
}

TEST(PitchRootKey, FrequencyGateAndQuality) {
  const std::vector<double> tone = with_attack(testing::saw(48000, 110.0, 48000.0), 48000);
  // 45600 samples after the attack hold 41 frames of 4096 at a hop of 1024.
  RootKeyOptions above;
  above.fmin = 200.0;  // every frame pitch lies below the gate
  const Json gated = detect_root_key(rows({tone}), 48000, above);
  EXPECT_EQ(reason(gated), "Not enough stable pitch detections — sample may be unpitched, polyphonic, or a drum");
  EXPECT_EQ(
      gated["report"].dump(),
      R"({"framesTotal":41,"pitchCandidates":0,"attackEndSample":2400,)"
      R"("failureReason":"Not enough stable pitch detections — sample may be unpitched, polyphonic, or a drum"})");
  RootKeyOptions fast;
  fast.quality = "FAST";
  const Json quick = detect_root_key(rows({tone}), 48000, fast);
  ASSERT_TRUE(quick["success"].get<bool>());
  EXPECT_EQ(quick["rootKey"], 45);
}

TEST(PitchRootKey, NonFiniteSamplesAreRefusedNotCrashed) {
  std::vector<double> tone = testing::saw(48000, 220.0, 48000.0);
  tone[20000] = std::nan("");
  EXPECT_FALSE(detect_root_key(rows({tone}), 48000)["success"].get<bool>());
  tone[20000] = INFINITY;
  EXPECT_FALSE(detect_root_key(rows({tone}), 48000)["success"].get<bool>());
}

}  // namespace
}  // namespace qm::analysis

namespace qm::analysis {
namespace {

TEST(PitchLogLines, RootKeyLineAndFailureLine) {
  ::testing::internal::CaptureStdout();
  const Json r = detect_root_key(rows({with_attack(testing::saw(48000, midi_hz(69.1), 48000.0), 48000)}), 48000);
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r["success"].get<bool>());
  const std::string expected =
      fmt::format("[PITCH] dur=1000ms frames={} cands={} hz=", r["report"]["framesTotal"].get<int>(),
                  r["report"]["validFrames"].get<int>());
  EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
  EXPECT_NE(line.find(" note=A4 detune=+"), std::string::npos) << line;
  const std::string tail = "¢ review=False\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;

  ::testing::internal::CaptureStdout();
  pitch_failure("Sample is completely silent");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[PITCH] FAILED: Sample is completely silent\n");
}

}  // namespace
}  // namespace qm::analysis
