// Loading and preparing the instrument of a run on the real test bundle.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.hpp"
#include "engine_support.hpp"
#include "qm_test_plugins.hpp"
#include "common/base64.hpp"
#include "sampling/engine/engine_load.hpp"

namespace qm::sampling {
namespace {

// Sets the settle time for one scope. The environment belongs to the whole process, so the
// destructor removes the variable again; otherwise one test's value would change how later tests
// load.
class SettleEnv {
 public:
  // The final argument 1 replaces a value that is already set, so a variable from the caller's
  // shell cannot decide the result.
  explicit SettleEnv(const char* value) { setenv("BRANNOCK_STATE_SETTLE_MS", value, 1); }
  ~SettleEnv() { unsetenv("BRANNOCK_STATE_SETTLE_MS"); }
};

TEST(EngineLoad, LoaderChosenByExtension) {
  struct Case {
    const char* path;
    const char* kind;
  };
  // Capitals in the extension do not matter. Only the end of the path counts: a folder named
  // "p.vst3" or a trailing slash after "Synth.vst3" leaves the loader generic.
  const Case cases[] = {{"/p/Synth.VST3", "vst3"},    {"/p/Synth.vst3", "vst3"}, {"/p/Synth.component", "component"},
                        {"/p/Synth.vst", "generic"},  {"/p/Synth", "generic"},   {"/p.vst3/Synth", "generic"},
                        {"/p/Synth.vst3/", "generic"}};
  for (const auto& c : cases) EXPECT_EQ(loader_kind_for_path(c.path), c.kind) << c.path;

  std::string used;
  PluginLoaders loaders;
  // Stands in for a real loader: it notes its name and the path, then throws, so the choice is
  // tested without opening a plug-in. The return type has to be written out, because a body that
  // only throws would be deduced as void. The string is captured by reference and must outlive the
  // loaders.
  auto recording = [&used](const char* name) {
    return [&used, name](const std::string& path) -> std::unique_ptr<plughost::Plugin> {
      used = std::string(name) + ":" + path;
      throw plughost::PluginLoadError("refused");
    };
  };
  loaders.vst3 = recording("vst3");
  loaders.audio_unit = recording("au");
  loaders.generic = recording("generic");
  EXPECT_THROW(load_and_prepare_plugin("/x/A.Vst3", std::nullopt, 44100, loaders), plughost::PluginLoadError);
  EXPECT_EQ(used, "vst3:/x/A.Vst3");  // the path as given, not lower-cased
  EXPECT_THROW(load_and_prepare_plugin("/x/A.component", std::nullopt, 44100, loaders), plughost::PluginLoadError);
  EXPECT_EQ(used, "au:/x/A.component");
  EXPECT_THROW(load_and_prepare_plugin("/x/A", std::nullopt, 44100, loaders), plughost::PluginLoadError);
  EXPECT_EQ(used, "generic:/x/A");
}

TEST(EngineLoad, NoStateNoWarmup) {
  SettleEnv bad("not a number");  // never read without a state
  testing::internal::CaptureStderr();
  // An empty state text counts as no state: no restore, no warm-up and no state message, which is
  // why the unreadable settle time goes unnoticed.
  auto prepared = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::string(), 44100);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[PLUGIN STATE]"), std::string::npos);
  EXPECT_FALSE(prepared.state_restored);
  EXPECT_EQ(prepared.latency_samples, 0);
  const auto& profile = plugin_profile(*prepared.renderer);
  EXPECT_GT(profile.load_time.load(), 0.0);
  EXPECT_EQ(profile.apply_time.load(), 0.0);
  EXPECT_EQ(profile.warmup_time.load(), 0.0);
}

TEST(EngineLoad, StateRestoredOnlyWhenItDiffers) {
  // A negative time is raised to zero, which shows as "target 0.00s" in the message below.
  SettleEnv settle("-500");
  std::string state;
  {
    auto fresh = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 44100);
    // The state comes from an untouched instance, so a second fresh instance already holds the
    // same one and the write can be skipped. The warm-up of 0.50s still runs.
    state = fresh.plugin->raw_state();
  }
  testing::internal::CaptureStderr();
  auto same = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, qm::base64_encode(state), 44100);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(same.state_restored);
  EXPECT_NE(err.find("[PLUGIN STATE] State is already identical, skipping redundant raw_state write."),
            std::string::npos);
  EXPECT_NE(err.find("[PLUGIN STATE] Warming up + settling (render 0.50s, target 0.00s)..."), std::string::npos);
  EXPECT_NE(err.find("[PLUGIN STATE] State restored + warmed up ("), std::string::npos);

  // A different gain: the state is written and the instance follows it.
  auto other = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 44100);
  // Latency is a useful parameter to change because it shows outside the state: the restored
  // instance must report the same 64 samples, which a skipped write would leave at 0.
  other.plugin->parameter("Latency").set_value(64);
  const std::string changed = other.plugin->raw_state();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto restored = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, qm::base64_encode(changed), 44100);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(restored.state_restored);
  EXPECT_EQ(restored.latency_samples, 64);
  EXPECT_NE(out.find("[PDC] Plugin latency: 64 samples"), std::string::npos);
  EXPECT_GT(plugin_profile(*restored.renderer).warmup_time.load(), 0.0);
}

TEST(EngineLoad, SettleOnlyWhenTheStateChangesTheInstance) {
  // Given in milliseconds, while the profile counts seconds, hence the 0.8 below.
  SettleEnv settle("800");
  std::string fresh_state;
  std::string changed_state;
  {
    auto fresh = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::nullopt, 44100);
    fresh_state = fresh.plugin->raw_state();
    fresh.plugin->parameter("Latency").set_value(32);
    changed_state = fresh.plugin->raw_state();
  }
  testing::internal::CaptureStderr();
  auto same = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, qm::base64_encode(fresh_state), 44100);
  auto changed = load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, qm::base64_encode(changed_state), 44100);
  testing::internal::GetCapturedStderr();
  // The two loads differ in their state alone, so the time tells whether settling ran. The
  // identical state warms up without waiting; this bound relies on the warm-up itself taking less
  // than 0.8 s. The changed state must wait out at least that long.
  EXPECT_LT(plugin_profile(*same.renderer).warmup_time.load(), 0.8);
  EXPECT_GE(plugin_profile(*changed.renderer).warmup_time.load(), 0.8);
  EXPECT_TRUE(changed.state_restored);
}

TEST(EngineLoad, StateFailuresNamedAsRestoreFailures) {
  // The text has seven characters, one padding sign short of a multiple of four, so decoding
  // fails. The error has to arrive with the restore prefix, so a caller sees which stage failed.
  try {
    (void)load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::string("UU1WMQ="), 44100);
    ADD_FAILURE() << "bad padding must fail";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Plugin state failed to restore: Incorrect padding");
  }
  // Now the padding is right and the settle time is what cannot be read. It is reported under the
  // same prefix; only that is compared, as the rest comes from the number's own error.
  SettleEnv bad("abc");
  testing::internal::CaptureStderr();
  try {
    (void)load_and_prepare_plugin(QM_TEST_SYNTH_BUNDLE, std::string("UU1WMQ=="), 44100);
    ADD_FAILURE() << "an unreadable settle time must fail";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Plugin state failed to restore: ", 0), 0u) << e.what();
  }
  // Placed after the try block so that the capture is closed whether or not the load threw.
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qm::sampling
