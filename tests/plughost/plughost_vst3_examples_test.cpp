// The hosting layer with the VST3 SDK's example instruments: real synths
// that make their pitch tables from the rate only when a state arrives
// (DX10, at initialize and setState), and one whose processor holds its
// program's values while its controller holds performance parameters at
// values the processor never had (JX10's pitch bend at 0, centred at 0.5).
// Rendered as the sampling roads render them, they play A440 at every rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace qm::plughost
