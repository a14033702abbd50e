// Switching a slot holding the test effect to a native host: the real engine
// bridge, the Audio Unit tool's test build with a fixture unit, and the
// refusal when neither can host it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/files.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "plugins/fx_rack/native_fx_host.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "qm_native_host_programs.hpp"
#include "qm_test_plugins.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;

// Moves a loaded slot from in-process rendering to a native host and compares the audio, the saved
// state and the log line on both sides of the switch. Each test picks the hosts it wants by
// overriding the path of the engine program, of the Audio Unit tool or of both; a path to nothing
// makes that host unavailable. The overrides, TMPDIR and the Audio Unit folders belong to the
// whole process, so TearDown puts them back. A slot is loaded first, then switched, rendered and
// switched back or shut down.
class FxSlotSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An empty
    // optional records that the variable was not set, so that TearDown removes it instead of
    // setting it to an empty text.
    old_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", root_.c_str(), 1);
    fs::create_directories(root_ / "units");
    // The folder starts empty, so no unit is found until a test links one into it.
    set_audio_unit_install_folders_for_testing(std::vector<fs::path>{root_ / "units"});
  }
  void TearDown() override {
    set_bridge_host_binary_for_testing(std::nullopt);
    set_native_host_binary_for_testing(std::nullopt);
    set_audio_unit_install_folders_for_testing(std::nullopt);
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // A peak of 0.25 leaves room for the tests that double the level: 0.5 is still well below full
  // scale.
  static AudioBuffer<float> sine(std::size_t frames) {
    AudioBuffer<float> b(2, frames);
    for (std::size_t f = 0; f < frames; ++f)
      b.at(0, f) = b.at(1, f) = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / 48000.0));
    return b;
  }
  // Must stay above root_, which is initialised from it; members are initialised in the order of
  // their declaration.
  qm::test::TempDir scratch_{"qm-fx-switch"};
  fs::path root_ = scratch_.path();
  std::optional<std::string> old_tmp_;
};

TEST_F(FxSlotSwitchTest, TheBridgeRendersWhatTheSlotShows) {
  set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  const AudioBuffer<float> in = sine(9600);
  // The reference for the bridged audio, rendered while the slot still runs in process.
  const AudioBuffer<float> local = slot.process(in, 48000);

  ::testing::internal::CaptureStdout();
  slot.enable_native_host();
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(line.find("[FXRack] slot 0: '" + *slot.plugin_name +
                      "' now rendering through the realtime host (qm-test-fx.vst3)"),
            std::string::npos)
      << line;
  ASSERT_TRUE(slot.has_native_host());
  EXPECT_EQ(slot.native_state_path, slot.native_editor_state_path());
  // The engine started from the state the slot shows.
  EXPECT_EQ(qm::read_file(*slot.native_state_path), slot.plugin->raw_state());
  // A slot that already has a host gets no second one.
  EXPECT_EQ(slot.prepare_native_host().second, nullptr);

  // 1 / 2^23, the step of a signed 24-bit sample. The tolerance of two steps is about 2.4e-7.
  const double lsb = 1.0 / 8388608.0;
  AudioBuffer<float> bridged = slot.process(in, 48000);
  ASSERT_EQ(bridged.frames(), in.frames());
  // Steps of 97 through 9600 frames give 99 checks spread over the whole render.
  for (std::size_t f = 0; f < in.frames(); f += 97) ASSERT_NEAR(bridged.at(0, f), local.at(0, f), 2 * lsb) << f;

  // An in-process parameter change reaches the engine.
  slot.set_parameter("gain", 2.0);
  bridged = slot.process(in, 48000);
  // The level has doubled, and the tolerance doubles with it, from two steps to four.
  for (std::size_t f = 0; f < in.frames(); f += 97) ASSERT_NEAR(bridged.at(0, f), 2.0f * local.at(0, f), 4 * lsb) << f;
  const std::optional<std::string> native_state = slot.get_native_state_b64();
  ASSERT_TRUE(native_state.has_value());

  // A restored native state reaches the engine of a new slot.
  FXSlot other(1);
  // The load comes before the native state is set, because a load deletes the state file the slot
  // has recorded.
  other.load(QM_TEST_FX_BUNDLE);
  other.set_native_state_b64(native_state);
  ::testing::internal::CaptureStdout();
  other.enable_native_host(other.native_state_path);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(other.has_native_host());
  slot.disable_native_host();
  EXPECT_FALSE(slot.has_native_host());
  other.disable_native_host();
}

// An effect that recomputes its gain only while ramping toward a change
// renders a value set on the slot the same in process and on the engine,
// set before the switch or after it.
TEST_F(FxSlotSwitchTest, TheBridgeRendersAValueSetOnTheSlotOfAnEffectThatRampsTowardIt) {
  set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  FXSlot slot(0);
  slot.load(QM_TEST_RAMP_FX_BUNDLE);
  const AudioBuffer<float> in = sine(4800);
  // Peak of the left channel. The input's phase moves by 11/1200 of a turn per frame, so within
  // 1200 frames it lands exactly on a quarter turn, and the peak read is the true amplitude and
  // not a near miss.
  auto level = [&] {
    const AudioBuffer<float> out = slot.process(in, 48000);
    float p = 0.0f;
    for (std::size_t f = 0; f < out.frames(); ++f) p = std::max(p, std::fabs(out.at(0, f)));
    return static_cast<double>(p);
  };
  slot.set_parameter("output", -6.0);
  // -6 dB is a factor of 10^(-0.3) = 0.501, so the peak falls from 0.25 to about 0.125.
  EXPECT_NEAR(level(), 0.25 * std::pow(10.0, -6.0 / 20.0), 1e-4) << "in process";
  ::testing::internal::CaptureStdout();
  slot.enable_native_host();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(slot.has_native_host());
  EXPECT_NEAR(level(), 0.25 * std::pow(10.0, -6.0 / 20.0), 1e-4) << "on the engine";
  slot.set_parameter("output", 6.0);
  // 6 dB is a factor of 1.995, which gives a peak of about 0.499. An engine still at -6 dB would
  // give 0.125, far outside the tolerance.
  EXPECT_NEAR(level(), 0.25 * std::pow(10.0, 6.0 / 20.0), 1e-4) << "set while on the engine";
  slot.disable_native_host();
  // The value was set while the engine rendered, so the in-process plug-in must have taken it as
  // well.
  EXPECT_NEAR(level(), 0.25 * std::pow(10.0, 6.0 / 20.0), 1e-4) << "back in process";
}

TEST_F(FxSlotSwitchTest, ARestoredRackPutsASlotSavedOnTheEngineBackOnIt) {
  // The saved-path rule needs the bundle's folder among the plug-in folders;
  // the scanner reads its settings once, from this data folder.
  const fs::path data = fs::path(QM_TEST_BUILD_DIR) / ("fx-switch-data-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs that share the build folder apart.
  fs::create_directories(data);
  ::setenv("QUILLMERE_USER_DATA", data.c_str(), 1);
  save_custom_search_paths({fs::path(QM_TEST_FX_BUNDLE).parent_path().string()});
  set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  const AudioBuffer<float> in = sine(9600);

  FXRack saved_rack;
  saved_rack.load_slot(2, QM_TEST_FX_BUNDLE);
  // The effect's default gain is 1.0, so a restored slot that lost this value would come out twice
  // as loud.
  saved_rack.set_parameter(2, "gain", 0.5);
  ::testing::internal::CaptureStdout();
  saved_rack.slot(2).enable_native_host();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(saved_rack.slot(2).has_native_host());
  const AudioBuffer<float> before = saved_rack.slot(2).process(in, 48000);
  // Taken before the shutdown, which takes the slot off its host; a record made later could not
  // say that the slot was on the engine.
  const Json saved = saved_rack.to_persist();
  saved_rack.shutdown();
  ASSERT_EQ(saved["slots"][2]["native_host"], true);
  ASSERT_TRUE(saved["slots"][2]["native_state"].is_string());

  FXRack rack;
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> errors = rack.restore(saved);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(rack.slot(2).has_native_host()) << log;
  EXPECT_NE(log.find("[FXRack] slot 2: '" + *rack.slot(2).plugin_name + "' now rendering through the realtime host"),
            std::string::npos)
      << log;
  const AudioBuffer<float> after = rack.slot(2).process(in, 48000);
  ASSERT_EQ(after.frames(), before.frames());
  const double lsb = 1.0 / 8388608.0;
  double peak = 0.0;
  for (std::size_t f = 0; f < in.frames(); f += 97) {
    ASSERT_NEAR(after.at(0, f), before.at(0, f), 2 * lsb) << f;
    peak = std::max(peak, std::abs(static_cast<double>(after.at(0, f))));
  }
  EXPECT_GT(peak, 0.05);  // the engine renders sound, not silence
  rack.shutdown();
  EXPECT_FALSE(rack.slot(2).has_native_host());
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::error_code ec;
  fs::remove_all(data, ec);
}

// A separate slot with its gain set to 2.0 supplies the state that an editor would hand back. The
// rack's slot is already on the engine when that state arrives, so a doubled output means that the
// engine received it too and not just the in-process plug-in.
TEST_F(FxSlotSwitchTest, AStateAnEditorHandsBackReachesTheEngineThatRendersTheSlot) {
  set_bridge_host_binary_for_testing(fs::path(QM_REALTIME_FX_PROGRAM));
  const AudioBuffer<float> in = sine(9600);
  FXSlot louder(5);
  louder.load(QM_TEST_FX_BUNDLE);
  louder.set_parameter("gain", 2.0);
  const std::optional<std::string> edited = louder.get_state_b64();
  ASSERT_TRUE(edited.has_value());

  FXRack rack;
  rack.slot(0).load(QM_TEST_FX_BUNDLE);
  ::testing::internal::CaptureStdout();
  rack.slot(0).enable_native_host();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rack.slot(0).has_native_host());
  const AudioBuffer<float> before = rack.slot(0).process(in, 48000);
  rack._on_editor_closed(0, edited);
  // One closed editor moves the counter one step, from 0 to 1.
  EXPECT_EQ(rack.editor_generation, 1);
  const AudioBuffer<float> after = rack.slot(0).process(in, 48000);
  ASSERT_EQ(after.frames(), before.frames());
  const double lsb = 1.0 / 8388608.0;
  for (std::size_t f = 0; f < in.frames(); f += 97) ASSERT_NEAR(after.at(0, f), 2.0f * before.at(0, f), 4 * lsb) << f;
  rack.shutdown();
}

TEST_F(FxSlotSwitchTest, TheAudioUnitToolHostsTheUnitOfTheSameName) {
  // Nothing exists at this path, so the engine is out and the switch has to fall to the Audio Unit
  // tool.
  set_bridge_host_binary_for_testing(root_ / "no-engine");
  set_native_host_binary_for_testing(fs::path(QM_TEST_PLUGIN_HOST_PROGRAM));
  // The link gives the fixture unit the file name qm-test-fx, the same as the VST3 bundle apart
  // from the extension.
  fs::create_directory_symlink(std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component",
                               root_ / "units" / "qm-test-fx.component");
  FXSlot slot(2);
  slot.load(QM_TEST_FX_BUNDLE);
  EXPECT_EQ(slot.native_audio_unit(), (root_ / "units" / "qm-test-fx.component").string());
  EXPECT_TRUE(slot.to_dict()["editor_available"]);
  ::testing::internal::CaptureStdout();
  const std::string au = slot.enable_native_host();
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(au, (root_ / "units" / "qm-test-fx.component").string());
  EXPECT_NE(line.find("now rendering through the native Audio Unit host (qm-test-fx.component)"), std::string::npos)
      << line;
  // The tool has no state file yet: the path is recorded all the same.
  EXPECT_EQ(slot.native_state_path, slot.native_editor_state_path());
  // A recorded path with no file behind it reads as having no state, not as an error.
  EXPECT_FALSE(slot.get_native_state_b64().has_value());
  slot.disable_native_host();
}

TEST_F(FxSlotSwitchTest, NeitherHostAvailableIsRefused) {
  set_bridge_host_binary_for_testing(root_ / "no-engine");
  set_native_host_binary_for_testing(root_ / "no-tool");
  FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  EXPECT_FALSE(slot.native_audio_unit().has_value());
  // Without a tool and a matching unit the slot offers no editor, which agrees with the refusal
  // below.
  EXPECT_FALSE(slot.to_dict()["editor_available"]);
  try {
    slot.prepare_native_host();
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "No Audio Unit version of '" + *slot.plugin_name +
                                         "' is installed, so its editor cannot be hosted. Only the AU build can be.");
  }
  // The refusal comes before the slot is changed, so it stays in process.
  EXPECT_FALSE(slot.has_native_host());
}

}  // namespace
}  // namespace qm::plugins
