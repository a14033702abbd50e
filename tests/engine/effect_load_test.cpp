// Loading, class choice, identity, state and editor entry of the engine's
// plug-in object against the test bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "engine/effect.hpp"
#include "engine_support.hpp"
#include "platform/plughost/plughost.hpp"
#include "platform/vst3/state_blob.hpp"

namespace qm::vst3 {
namespace {

using plugin::Role;
using test::case_class;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Loads the test bundles inside the test process and checks which class is chosen, how refusals
// read, how instance ids advance and how state travels. Effect::load takes a bundle path,
// optionally followed by a class selector, and a role that counts when no selector is given.
// Failing calls return false and put their reason in the error string. State and editor calls need
// a successful load first, and the latency check also needs prepare_stereo, while the tempo can be
// set on an empty object.
const std::string MULTI = QM_TEST_MULTI_BUNDLE;
const std::string SYNTH_ID = "51A1C0DE7E575A019A1B2C3D00000001";
const std::string FX_ID = "51A1C0DE7E575A029A1B2C3D00000001";

// A selector decides alone. Without one the role looks for a fitting class, and if the bundle has
// none the first audio class is taken, so a load can succeed with a class that does not suit the
// role.
TEST(EffectLoadTest, ChoosesTheClassBySelectorOrRole) {
  struct Case {
    std::string text;
    Role role;
    std::string class_name;
  };
  const Case cases[] = {
      {MULTI, Role::Fx, "QM Test FX"},  // the "Fx" class though the synth comes first
      {MULTI, Role::Instrument, "QM Test Synth"},
      {MULTI + "|class=" + FX_ID, Role::Instrument, "QM Test FX"},  // a selector outranks the role
      {MULTI + "|class=" + SYNTH_ID, Role::Fx, "QM Test Synth"},
      {QM_TEST_SYNTH_BUNDLE, Role::Fx, "QM Test Synth"},  // no "Fx" token anywhere: the first audio class
      {case_class(QM_CASE_PLAIN_ID), Role::Fx, "QM Case Plain"},
  };
  for (const auto& c : cases) {
    Effect effect;
    std::string error;
    // A failed load ends the test here, since there would be no class name to compare.
    ASSERT_TRUE(effect.load(c.text, error, c.role)) << c.text << ": " << error;
    EXPECT_EQ(effect.class_name(), c.class_name) << c.text;
  }
}

TEST(EffectLoadTest, RefusesWhatItCannotLoad) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first two rows use a bundle that loads elsewhere in these tests, so it is the class lookup
  // that fails. A bundle without audio classes gets a different text.
  const Case cases[] = {
      // Lower-case digits never match a class id.
      {MULTI + "|class=51a1c0de7e575a029a1b2c3d00000001", "The VST3 bundle no longer contains this plug-in."},
      {MULTI + "|class=00000000000000000000000000000000", "The VST3 bundle no longer contains this plug-in."},
      {QM_TEST_NONAUDIO_BUNDLE, "The VST3 bundle contains no audio-effect class."},
      {"/Library/Audio/Plug-Ins/Components/Echo.component", AUDIO_UNIT_UNAVAILABLE},
      // The selector is ignored for an Audio Unit path.
      {"/Library/Audio/Plug-Ins/Components/Echo.component|class=" + FX_ID, AUDIO_UNIT_UNAVAILABLE},
  };
  for (const auto& c : cases) {
    Effect effect;
    std::string error;
    EXPECT_FALSE(effect.load(c.text, error, Role::Fx)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_TRUE(effect.instance_id().empty());
  }
}

TEST(EffectLoadTest, OnlyTheLastSelectorSplitsTheText) {
  // "<bundle>|class=<synth>|class=<fx>": the bundle path keeps the first
  // selector, so the module cannot be opened at all.
  Effect effect;
  std::string error;
  EXPECT_FALSE(effect.load(MULTI + "|class=" + SYNTH_ID + "|class=" + FX_ID, error, Role::Fx));
  // The two checks together show where the text was split: the reported path still holds the first
  // selector and nothing of the second.
  EXPECT_THAT(error, HasSubstr(MULTI + "|class=" + SYNTH_ID));
  EXPECT_THAT(error, ::testing::Not(HasSubstr(FX_ID)));

  // A separate string is used so that text left from the first failure cannot satisfy the check
  // for a non-empty error.
  std::string missing_error;
  EXPECT_FALSE(effect.load("/no/such/bundle.vst3", missing_error, Role::Fx));
  EXPECT_FALSE(missing_error.empty());
}

// An id is a process tag, a colon and a counter, so loading the same bundle twice gives for
// example tag:7 and then tag:8. This lets two loads of one object be told apart.
TEST(EffectLoadTest, EachLoadGetsANewIdentityAndAFailedLoadLeavesNothing) {
  Effect effect;
  std::string error;
  ASSERT_TRUE(effect.load(QM_TEST_FX_BUNDLE, error, Role::Fx)) << error;
  const std::string first = effect.instance_id();
  ASSERT_TRUE(effect.load(QM_TEST_FX_BUNDLE, error, Role::Fx)) << error;
  const std::string second = effect.instance_id();
  EXPECT_NE(first, second);
  // Same process tag, counter one up.
  const auto colon = first.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(second.substr(0, colon + 1), first.substr(0, colon + 1));
  // The difference is exactly one only while nothing else in the process creates an identity
  // between the two loads.
  EXPECT_EQ(std::stoull(second.substr(colon + 1)), std::stoull(first.substr(colon + 1)) + 1);

  // The failed load also drops the plug-in that was loaded before. The object then answers like
  // one that never loaded anything.
  EXPECT_FALSE(effect.load(QM_TEST_NONAUDIO_BUNDLE, error, Role::Fx));
  EXPECT_TRUE(effect.instance_id().empty());
  std::string blob;
  EXPECT_FALSE(effect.get_state(blob, error));
  EXPECT_EQ(error, "Effect is not loaded.");
  // The rate and block size are valid, so this shared message can only stem from the missing
  // plug-in.
  EXPECT_FALSE(effect.prepare_stereo(48000.0, 512, error, Role::Fx));
  EXPECT_EQ(error, "Effect is not loaded or setup is invalid.");
}

TEST(EffectLoadTest, IdentitiesAreUniqueAcrossThreads) {
  // The vector has its full size before the threads start. Each thread writes its own hundred
  // slots (thread 2 fills 200 to 299), so no lock is needed and nothing is reallocated.
  std::vector<std::string> ids(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) ids[static_cast<std::size_t>(t * 100 + i)] = plugin::new_instance_identity();
    });
  // The ids may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  // A set drops duplicates, so a single repeated id would make it smaller than the 400 entries.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(EffectLoadTest, APlugInWithoutControllerLoadsWithANoteAndNoEditor) {
  Effect effect;
  std::string error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(effect.load(case_class(QM_CASE_PLAIN_ID), error, Role::Fx)) << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[vst3-load] QM Case Plain: no edit controller class: loaded without an editor or "
                             "parameters\n"));
  EXPECT_FALSE(effect.open_editor(error));
  EXPECT_EQ(error, "VST3 has no editor controller.");
  // No controller: the blob ends in a zero controller length.
  std::string blob;
  ASSERT_TRUE(effect.get_state(blob, error)) << error;
  // Twelve bytes is the smallest blob: the four-byte tag and two four-byte lengths. The check also
  // keeps the substr below from starting before the beginning.
  ASSERT_GE(blob.size(), 12u);
  EXPECT_THAT(blob, StartsWith("QMV1"));
  EXPECT_EQ(blob.substr(blob.size() - 4), std::string(4, '\0'));
}

TEST(EffectLoadTest, EditorsAreRefusedAfterTheChecks) {
  Effect effect;
  std::string error;
  // The synth has a controller but no view.
  ASSERT_TRUE(effect.load(QM_TEST_SYNTH_BUNDLE, error, Role::Instrument)) << error;
  // This plug-in passes the check for a controller, so the text differs from the one for a plug-in
  // that has none.
  EXPECT_FALSE(effect.open_editor(error));
  EXPECT_EQ(error, "This VST3 does not provide an editor.");
}

TEST(EffectStateTest, ABlobRestoresAFreshInstance) {
  // The latency case keeps its latency in its component state.
  Effect source;
  std::string error;
  ASSERT_TRUE(source.load(case_class(QM_CASE_LATENCY_ID), error, Role::Fx)) << error;
  // The length 8 is given because the string contains zero bytes and would otherwise end at the
  // first one. The bytes 64 00 00 00 are the little-endian number 100, the latency expected below.
  ASSERT_TRUE(source.set_state(pack_state_blob(std::string("QLAT\x64\x00\x00\x00", 8), ""), error)) << error;
  std::string blob;
  ASSERT_TRUE(source.get_state(blob, error)) << error;

  Effect fresh;
  ASSERT_TRUE(fresh.load(case_class(QM_CASE_LATENCY_ID), error, Role::Fx)) << error;
  // The fresh instance is prepared before it gets the state, so the restored latency has to reach
  // an effect that is already active.
  ASSERT_TRUE(fresh.prepare_stereo(48000.0, 256, error, Role::Fx)) << error;
  EXPECT_EQ(fresh.latency_frames(), 0);
  ASSERT_TRUE(fresh.set_state(blob, error)) << error;
  // An active effect picks the restored latency up at once.
  EXPECT_EQ(fresh.latency_frames(), 100);
  std::string again;
  ASSERT_TRUE(fresh.get_state(again, error)) << error;
  EXPECT_EQ(again, blob);
}

// The state makes a round trip: from the hosting library into Effect, out again byte for byte, and
// back into a second hosted instance, where the parameter must read 0.25.
TEST(EffectStateTest, TheHostingLibraryBlobIsTheSameFormat) {
  auto hosted = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
  hosted->parameter("Gain").set_raw_value(0.25);
  const std::string raw = hosted->raw_state();

  Effect effect;
  std::string error;
  ASSERT_TRUE(effect.load(QM_TEST_SYNTH_BUNDLE, error, Role::Instrument)) << error;
  ASSERT_TRUE(effect.set_state(raw, error)) << error;
  std::string blob;
  ASSERT_TRUE(effect.get_state(blob, error)) << error;
  EXPECT_EQ(blob, raw);

  auto back = plughost::load_plugin(QM_TEST_SYNTH_BUNDLE);
  back->set_raw_state(blob);
  EXPECT_DOUBLE_EQ(back->parameter("Gain").raw_value(), 0.25);
}

TEST(EffectStateTest, BlobsAreCheckedBeforeThePlugInSeesThem) {
  Effect effect;
  std::string error;
  ASSERT_TRUE(effect.load(QM_TEST_FX_BUNDLE, error, Role::Fx)) << error;
  // The damaged rows are cut from or built around a blob the plug-in really produced, so they
  // differ from a valid one only in the damage.
  std::string good;
  ASSERT_TRUE(effect.get_state(good, error)) << error;
  const std::string empty_blob = pack_state_blob("", "");
  struct Case {
    std::string blob;
    bool ok;
    std::string error;
  };
  // The truncated rows fail at different places: three bytes where a four-byte length belongs, a
  // length of 16 with only three bytes after it, and a complete blob short of its last byte.
  const Case cases[] = {
      {"QMV", false, "Not a Quillmere VST3 state blob."},
      {std::string("\x01\x00\x00\x00", 4) + good, false, "Not a Quillmere VST3 state blob."},  // raw state
      {"QMV1" + std::string("\x00\x00\x00", 3), false, "Truncated VST3 state blob."},
      {"QMV1" + std::string("\x10\x00\x00\x00", 4) + "abc", false, "Truncated VST3 state blob."},
      {good.substr(0, good.size() - 1), false, "Truncated VST3 state blob."},
      {empty_blob, true, ""},               // 12 bytes: nothing applied
      {good + "trailing bytes", true, ""},  // ignored after the controller part
  };
  // One effect takes all rows in turn, so a refused blob must not stop it from accepting the good
  // ones that follow.
  for (const auto& c : cases) {
    std::string e;
    EXPECT_EQ(effect.set_state(c.blob, e), c.ok) << c.blob.size() << " bytes";
    if (!c.ok) {
      EXPECT_EQ(e, c.error) << c.blob.size() << " bytes";
    }
  }
}

TEST(EffectStateTest, TempoIsClampedAndNotANumberIgnored) {
  Effect effect;
  EXPECT_EQ(effect.host_tempo(), 120.0);
  // The range is 30 to 300. The order of the rows matters: 87.5 is stored first, and the two
  // values that are not finite must leave it there. Infinity is ignored and not clamped to 300.
  const std::pair<double, double> cases[] = {
      {500.0, 300.0}, {10.0, 30.0}, {87.5, 87.5}, {std::nan(""), 87.5}, {INFINITY, 87.5}};
  for (const auto& [given, stored] : cases) {
    effect.set_tempo(given);
    EXPECT_EQ(effect.host_tempo(), stored) << given;
  }
}

}  // namespace
}  // namespace qm::vst3
