// The hosting layer with the VST3 SDK's example instruments: real synths
// that make their pitch tables from the rate only when a state arrives
// (DX10, at initialize and setState), and one whose processor holds its
// program's values while its controller holds performance parameters at
// values the processor never had (JX10's pitch bend at 0, centred at 0.5).
// Rendered as the sampling roads render them, they play A440 at every rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "../sampling/plugin_scratch.hpp"
#include "platform/plughost/plughost.hpp"
#include "tests/tools/partial_pitch.hpp"
#include "tests/tools/vst3_examples.hpp"

namespace qm::plughost {
namespace {

namespace fs = std::filesystem;
namespace ex = qm::testing::vst3_examples;

class PlughostVst3Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
    folder_ = qm::testing::plugin_scratch_base() / ("qm_plughost_ex_" + std::to_string(::getpid()));
    qm::testing::copy_vst3_example(ex::MDA, folder_);
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  // A440 held for 1 s at `rate`: the pitch of its fundamental 0.1-0.9 s in,
  // long enough to average JX10's vibrato out.
  static double a440_at(Plugin& synth, int rate) {
    RenderOptions o;
    o.duration = 1.0;
    o.sample_rate = rate;
    o.num_channels = 2;
    o.reset = true;
    const auto audio = synth.render({MidiMessage::note_on(0, 69, 100, 0.0)}, o);
    return testtools::partial_hz<float>(audio.channel(0), rate, static_cast<std::size_t>(0.1 * rate),
                                        static_cast<std::size_t>(0.8 * rate), 440.0);
  }
  fs::path folder_;
};

// Each synth loaded fresh (no state ever written) and rendered at one rate;
// then one instance through every rate in turn, and after a parameter
// change, which a new rate keeps.
TEST_F(PlughostVst3Examples, TheSynthsPlayA440AtEveryRate) {
  for (const auto* cls : {&ex::DX10, &ex::JX10}) {
    for (int rate : {44100, 48000, 96000}) {
      SCOPED_TRACE(std::string(cls->name) + " fresh at " + std::to_string(rate));
      auto synth = load_plugin(cls->path_in(folder_), std::nullopt, PluginRole::Instrument);
      EXPECT_NEAR(testtools::cents_between(a440_at(*synth, rate), 440.0), 0.0, 3.0);
    }
    auto synth = load_plugin(cls->path_in(folder_), std::nullopt, PluginRole::Instrument);
    for (int rate : {96000, 44100, 48000}) {
      SCOPED_TRACE(std::string(cls->name) + " one instance at " + std::to_string(rate));
      EXPECT_NEAR(testtools::cents_between(a440_at(*synth, rate), 440.0), 0.0, 3.0);
    }
  }
  // JX10's "OSC Fine" (id 2) detunes its second oscillator: set, it stays
  // set through a new rate (the state given back there is not older).
  auto jx10 = load_plugin(ex::JX10.path_in(folder_), std::nullopt, PluginRole::Instrument);
  (void)a440_at(*jx10, 44100);
  Parameter fine = jx10->parameter("OSC Fine");
  fine.set_raw_value(0.8);
  (void)a440_at(*jx10, 96000);
  EXPECT_DOUBLE_EQ(jx10->parameter("OSC Fine").raw_value(), 0.8);
}

// A note-off ends its own note: these synths find the voice a note-off ends
// by its note id, so with every id left unspecified a source's note-off cut
// the legato target struck over it (at 44.1 and 96 kHz, and at 48 kHz
// wherever the note-off fell off a 32-frame step). Each case is rendered
// fresh at every rate and measured 0.9-1.0 s in: the overlapping target
// sounds as the target struck alone does; a key struck twice and released
// once ends both strikes, no louder than one strike released there (JX10's
// release outlasts the second).
TEST_F(PlughostVst3Examples, ANoteOffEndsItsOwnNoteAtEveryRate) {
  using M = MidiMessage;
  struct Case {
    const char* name;
    std::vector<MidiMessage> messages;
    bool sounds;  // as the target alone, else as one strike released at 0.14 s
  };
  const Case cases[] = {
      {"legato pair", {M::note_on(0, 67, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 67, 0, 0.14)}, true},
      {"source released later",
       {M::note_on(0, 67, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 67, 0, 0.5)},
       true},
      {"key struck twice, released once",
       {M::note_on(0, 69, 100, 0.0), M::note_on(0, 69, 100, 0.08), M::note_off(0, 69, 0, 0.14)},
       false},
  };
  const auto level_db = [](const AudioBuffer<float>& audio, int rate) {
    double sum = 0;
    const auto from = static_cast<std::size_t>(0.9 * rate), n = static_cast<std::size_t>(0.1 * rate);
    for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(audio.channel(0)[i]) * audio.channel(0)[i];
    return 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-20));
  };
  for (const auto* cls : {&ex::EPIANO, &ex::PIANO, &ex::JX10, &ex::DX10}) {
    for (int rate : {44100, 48000, 96000}) {
      RenderOptions o;
      o.duration = 1.0;
      o.sample_rate = rate;
      o.num_channels = 2;
      o.offline = true;
      const auto render = [&](const std::vector<MidiMessage>& messages) {
        auto synth = load_plugin(cls->path_in(folder_), std::nullopt, PluginRole::Instrument);
        return level_db(synth->render(messages, o), rate);
      };
      const double alone = render({M::note_on(0, 69, 100, 0.08)});
      const double released = render({M::note_on(0, 69, 100, 0.08), M::note_off(0, 69, 0, 0.14)});
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(cls->name) + " at " + std::to_string(rate) + ": " + c.name);
        const double level = render(c.messages);
        if (c.sounds) EXPECT_NEAR(level, alone, 3.0);
        else EXPECT_LT(level, released + 3.5) << "the target alone: " << alone;
      }
    }
  }
}

// A reactivation while a voice still sounds: JX10 kept that voice's state
// through it, and the next note struck on it opened 0.8 to 2.3 dB louder
// than on a fresh instance (a reset between takes, and the change from the
// live stream's real-time mode to an offline render and back). Each synth,
// fresh and after each way of reactivating it with a note held or
// releasing, plays its next note at the fresh instance's level.
TEST_F(PlughostVst3Examples, ANoteAfterAReactivationPlaysAsOnAFreshInstance) {
  using M = MidiMessage;
  const auto level_db = [](const AudioBuffer<float>& audio, int rate) {
    double sum = 0;
    const auto from = static_cast<std::size_t>(0.1 * rate), n = static_cast<std::size_t>(0.8 * rate);
    for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(audio.channel(0)[i]) * audio.channel(0)[i];
    return 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-20));
  };
  struct Before {
    const char* name;
    std::vector<MidiMessage> messages;  // after the first note, before the reactivation
    bool offline;                       // the mode of that render
  };
  const Before befores[] = {
      {"a note still held", {}, true},
      {"50 ms into the release", {M::note_off(0, 69, 0, 0.0)}, true},
      {"a real-time block after the note-off", {M::note_off(0, 69, 0, 0.0)}, false},
  };
  for (const auto* cls : {&ex::JX10, &ex::DX10, &ex::EPIANO, &ex::PIANO}) {
    for (int rate : {44100, 48000}) {
      RenderOptions note;
      note.duration = 1.0;
      note.sample_rate = rate;
      note.num_channels = 2;
      note.offline = true;
      note.reset = true;
      auto fresh_synth = load_plugin(cls->path_in(folder_), std::nullopt, PluginRole::Instrument);
      const double fresh = level_db(fresh_synth->render({M::note_on(0, 69, 100, 0.0)}, note), rate);
      for (const auto& b : befores) {
        SCOPED_TRACE(std::string(cls->name) + " at " + std::to_string(rate) + ": " + b.name);
        auto synth = load_plugin(cls->path_in(folder_), std::nullopt, PluginRole::Instrument);
        (void)synth->render({M::note_on(0, 69, 100, 0.0)}, note);
        RenderOptions between = note;
        between.duration = 0.05;
        between.reset = false;
        between.offline = b.offline;
        (void)synth->render(b.messages, between);
        EXPECT_NEAR(level_db(synth->render({M::note_on(0, 69, 100, 0.0)}, note), rate), fresh, 0.5);
      }
    }
  }
}

}  // namespace
}  // namespace qm::plughost

namespace qm::plughost {
namespace {

// again-sample-accurate's "Advanced Tutorial" processor refuses the very
// state it gives, while its controller reads it: a fresh instance given the
// state of one whose gain was set plays at that gain, and gives that state
// back, however the state arrives (before its first block or after).
TEST(PlughostVst3ExamplesState, AProcessorThatRefusesItsOwnStateStillPlaysIt) {
  if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
  const fs::path folder = qm::testing::plugin_scratch_base() / ("qm_plughost_adv_" + std::to_string(::getpid()));
  qm::testing::copy_vst3_example(ex::AGAIN_SAMPLE_ACCURATE, folder);
  const std::string path = ex::ADVANCED_TUTORIAL.path_in(folder);
  AudioBuffer<float> input(2, 4800);
  for (std::size_t c = 0; c < 2; ++c) std::fill(input.channel(c).begin(), input.channel(c).end(), 0.5f);
  const auto level = [&](Plugin& p) { return p.process(input, 48000.0).channel(0)[4000]; };

  auto set = load_plugin(path, std::nullopt, PluginRole::Effect);
  ASSERT_EQ(set->parameters().size(), 1u);
  set->parameters().at(0).set_raw_value(0.25);
  ASSERT_FLOAT_EQ(level(*set), 0.125f) << "fixture: the gain reaches the audio";
  const std::string state = set->raw_state();
  for (const bool played_first : {false, true}) {
    SCOPED_TRACE(played_first ? "after a block" : "before any block");
    auto restored = load_plugin(path, std::nullopt, PluginRole::Effect);
    if (played_first) {
      ASSERT_FLOAT_EQ(level(*restored), 0.5f);
    }
    restored->set_raw_state(state);
    EXPECT_FLOAT_EQ(level(*restored), 0.125f);
    EXPECT_DOUBLE_EQ(restored->parameters().at(0).raw_value(), 0.25);
    EXPECT_EQ(restored->raw_state(), state);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qm::plughost
