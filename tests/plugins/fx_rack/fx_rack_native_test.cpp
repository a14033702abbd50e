// The rack's rescue of an insert that renders silence in process, through the
// real-time engine and the effect built to be mute everywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "native_host_support.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "qm_test_plugins.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using plugins::FXRack;

AudioBuffer<float> sine(std::size_t frames) {
  AudioBuffer<float> b(2, frames);
  for (std::size_t f = 0; f < frames; ++f)
    b.at(0, f) = b.at(1, f) = 0.25f *
                              std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * static_cast<float>(f) / 48000.0f);
  return b;
}

// The effect's first 0.1 s is half its dry input (gain 1, mix 0.5, the echo
// not yet back): the engine's render, where the in-process one is silence.
TEST(FxRackNativeHosting, ASilentInsertMovesToTheRealtimeEngineAndALoudOneStays) {
  Scratch dir;
  fs::create_directories(dir.root / "tmp");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir.root / "tmp").c_str(), 1);  // the slot's state file stays ours
  plugins::set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  {
    FXRack rack;
    rack.load_slot(0, QM_TEST_SILENT_FX_BUNDLE);
    rack.load_slot(1, QM_TEST_FX_BUNDLE);
    const AudioBuffer<float> in = sine(4800);
    rack.set_enabled(1, false);
    const AudioBuffer<float> mute = rack.process(in, 48000);
    for (std::size_t f = 0; f < in.frames(); ++f) ASSERT_EQ(mute.at(0, f), 0.0f) << f;

    std::ostringstream said;
    auto* old = std::cout.rdbuf(said.rdbuf());
    const bool moved = rack.host_natively_if_silent(0);
    const bool loud_moved = rack.host_natively_if_silent(1);
    std::cout.rdbuf(old);
    ASSERT_TRUE(moved) << said.str();
    EXPECT_FALSE(loud_moved);
    EXPECT_EQ(rack.slot_dict(0)["native_host"], true);
    EXPECT_EQ(rack.slot_dict(1)["native_host"], false);

    const AudioBuffer<float> out = rack.process(in, 48000);
    ASSERT_EQ(out.channels(), 2u);
    ASSERT_EQ(out.frames(), in.frames());
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t f = 0; f < in.frames(); ++f)
        ASSERT_NEAR(out.at(c, f), 0.5f * in.at(c, f), 1e-6f) << c << " " << f;
    // The tail render streams through the engine too, echo and all.
    const AudioBuffer<float> tailed = rack.process_with_tail(in, 48000, 1000);
    ASSERT_GT(tailed.frames(), in.frames() + 4800);
    float echo = 0.0f;
    for (std::size_t f = in.frames(); f < in.frames() + 4800; ++f) echo = std::max(echo, std::fabs(tailed.at(0, f)));
    EXPECT_GT(echo, 0.01f);

    // The loud insert chained behind it renders in process as before.
    rack.set_enabled(1, true);
    const AudioBuffer<float> both = rack.process(in, 48000);
    EXPECT_NEAR(both.at(0, 1000), 0.25f * in.at(0, 1000), 1e-6f);
    rack.shutdown();
    EXPECT_FALSE(rack.slot(0).has_native_host());
  }
  plugins::set_bridge_host_binary_for_testing(std::nullopt);
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qm::test
