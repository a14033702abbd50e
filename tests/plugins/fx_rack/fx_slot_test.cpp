// One FX insert against a fake hosting library: loading and removal, state,
// snapshots, the one-shot and streamed render paths and the parameter list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_slot.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeParamSpec;
using testing::FakePluginSpec;

// Runs one slot on a fake hosting library whose plug-ins behave as a spec tells them to: their
// gain, output length, parameters and refusals. The fixture swaps the library for the whole
// process in SetUp and puts the real one back in TearDown. A test describes a plug-in with
// bundle(), passes the returned path to load, and then looks at the slot's fields, the lines it
// printed, or the library's counts of resets and renders. The spec has to be registered before the
// load that uses it.
class FxSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qm-fx-slot-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    lib_ = std::make_shared<FakeLibrary>();
    set_hosting_library(lib_);
  }
  void TearDown() override {
    // The hosting library is shared by the whole process, so a fake left in place would reach the
    // tests that run later.
    set_hosting_library(plughost_hosting_library());
    fs::remove_all(dir_);
  }
  // A bundle folder the slot can find; `spec` describes what loads from it.
  std::string bundle(const std::string& name, FakePluginSpec spec = {}) {
    // The folder must really exist, since a load refuses a path that is not there. The spec is
    // stored under the same text that is returned, so load must get that text unchanged. Using a
    // name again replaces its spec.
    fs::path p = dir_ / name;
    fs::create_directories(p);
    lib_->specs[p.string()] = std::move(spec);
    return p.string();
  }
  // Sample f is (f + 1) / 1000 in each channel: 0.001 at frame 0, 0.008 at frame 7. No sample is
  // zero, so padding and silence stand apart from the signal.
  static AudioBuffer<float> ramp(std::size_t channels, std::size_t frames) {
    AudioBuffer<float> b(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t f = 0; f < frames; ++f) b.at(c, f) = static_cast<float>(f + 1) / 1000.0f;
    return b;
  }
  fs::path dir_;
  std::shared_ptr<FakeLibrary> lib_;
};

TEST_F(FxSlotTest, ANewSlotReportsItsRecordInOrder) {
  FXSlot slot(3);
  const Json d = slot.to_dict();
  const Json expected = Json::parse(R"({"index": 3, "plugin_path": null, "plugin_name": null, "bypass": false,
    "enabled": true, "loaded": false, "routing": {"type": "all", "groupId": null}, "editor_open": false,
    "editor_error": null, "editor_crashed": false, "native_host": false, "passes_through": false,
    "editor_available": false})");
  EXPECT_EQ(d, expected);
  // The keys are also compared as a sequence, which pins down the order of the record.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  std::vector<std::string> want;
  for (const auto& [k, v] : expected.items()) want.push_back(k);
  EXPECT_EQ(keys, want);
  // With routing type "all" there is no group to report.
  EXPECT_FALSE(slot.group_id().has_value());
}

TEST_F(FxSlotTest, RoutingIsPerSlotAndTheRecordIsACopy) {
  FXSlot a(0), b(1);
  // Taken before the routing changes. It must still say "all" afterwards, so the record may not
  // share data with the slot.
  Json handed_out = a.to_dict();
  EXPECT_EQ(a.set_routing(Json::parse(R"({"type": "group", "groupId": "drums"})"))["groupId"], "drums");
  EXPECT_EQ(a.group_id(), "drums");
  EXPECT_FALSE(b.group_id().has_value());
  EXPECT_EQ(handed_out["routing"]["type"], "all");
  // The type decides: a groupId that comes along with "all" is not reported as the slot's group.
  a.set_routing(Json::parse(R"({"type": "all", "groupId": "drums"})"));
  EXPECT_FALSE(a.group_id().has_value());
}

// Four kinds of failure hit a slot that already holds a plug-in: a missing path, an instrument, a
// load that throws, and a library that is not installed. Each must be found before the slot's own
// fields are touched.
TEST_F(FxSlotTest, LoadFailuresLeaveTheSlotAsItWas) {
  FXSlot slot(0);
  const std::string echo = bundle("Echo.vst3");
  slot.load(echo);
  // Planted by hand. A successful load clears the verdicts, so finding this one at the end shows
  // that no failed load got that far.
  slot.parameter_dsp_status["gain"] = "verified";

  try {
    slot.load((dir_ / "Missing.vst3").string());
    FAIL();
  } catch (const qm::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Plugin file not found: " + (dir_ / "Missing.vst3").string());
  }
  FakePluginSpec synth;
  synth.is_instrument = true;
  try {
    slot.load(bundle("Synth.vst3", synth));
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'Synth.vst3' is a VST instrument, not an FX plugin. Load it via the Auto-Sampler plugin selector "
              "instead.");
  }
  // The path is valid here and loaded earlier, so the failure comes from the library itself. It
  // stays in force until it is reset below.
  lib_->load_failure = "bad bundle";
  EXPECT_THROW(slot.load(echo), qm::RuntimeError);
  lib_->load_failure.reset();

  EXPECT_EQ(slot.plugin_path, echo);
  EXPECT_EQ(slot.plugin_name, "Fake FX");
  EXPECT_EQ(slot.parameter_dsp_status.at("gain"), "verified");

  // Stands for a machine without the hosting library. Installing it does not disturb the plug-in
  // already in the slot.
  auto missing = std::make_shared<FakeLibrary>();
  missing->missing = true;
  set_hosting_library(missing);
  try {
    slot.load(echo);
    FAIL();
  } catch (const qm::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("not installed"), std::string::npos);
  }
  EXPECT_EQ(slot.plugin_path, echo);
}

// Each field is first given a value other than its default, so one that the second load wrongly
// clears, or wrongly leaves, shows up.
TEST_F(FxSlotTest, ASecondLoadClearsVerdictsAndStateFileButKeepsRoutingAndBypass) {
  FXSlot slot(5);
  slot.load(bundle("One.vst3"));
  slot.bypass = true;
  slot.enabled = false;
  slot.set_routing(Json::parse(R"({"type": "group", "groupId": "keys"})"));
  slot.parameter_dsp_status["mix"] = "no_effect";
  slot.parameter_verify_failures["mix"] = "boom";
  slot.set_editor_error(std::string("crashed"));
  slot._reset_refused = true;
  slot.silent_in_process = true;
  const fs::path state = dir_ / "state.bin";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // load that must delete it.
  std::ofstream(state) << "x";
  slot.native_state_path = state.string();

  slot.load(bundle("Two.vst3"));
  // The state file belonged to the first plug-in and would mean nothing to the second.
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(slot.parameter_dsp_status.empty());
  EXPECT_TRUE(slot.parameter_verify_failures.empty());
  EXPECT_FALSE(slot.editor_error().has_value());
  // What was learned about the first plug-in says nothing about the next, so the reset is tried
  // again and the silence mark is dropped.
  EXPECT_FALSE(slot._reset_refused);
  EXPECT_FALSE(slot.silent_in_process);
  // Bypass, enabled and routing are settings of the slot, not of the plug-in in it, and outlive a
  // change of plug-in.
  EXPECT_TRUE(slot.bypass);
  EXPECT_FALSE(slot.enabled);
  EXPECT_EQ(slot.group_id(), "keys");
  EXPECT_EQ(slot.plugin_path, (dir_ / "Two.vst3").string());
}

TEST_F(FxSlotTest, NamelessPluginsAreNamedAfterTheirFile) {
  // The fallback name drops only the last extension: "Tape.Delay.component" becomes "Tape.Delay",
  // and "Plain" stays whole. An empty name from the plug-in counts as no name at all.
  struct Case {
    const char* file;
    std::optional<std::string> name;
    const char* expected;
  } cases[] = {
      {"Tape.Delay.component", std::nullopt, "Tape.Delay"},
      {"Echo.vst3", std::string(), "Echo"},
      {"Plain", std::nullopt, "Plain"},
      {"Echo2.vst3", std::string("Echo Deluxe"), "Echo Deluxe"},
  };
  for (const auto& c : cases) {
    FakePluginSpec spec;
    spec.name = c.name;
    FXSlot slot(0);
    slot.load(bundle(c.file, spec));
    EXPECT_EQ(slot.plugin_name, c.expected) << c.file;
  }
}

TEST_F(FxSlotTest, RemoveEmptiesTheSlotAndIgnoresAFolderAtTheStatePath) {
  FXSlot slot(1);
  slot.remove();  // an empty slot is fine
  slot.load(bundle("Echo.vst3"));
  slot.bypass = true;
  slot.set_routing(Json::parse(R"({"type": "group", "groupId": "g"})"));
  slot.native_state_path = dir_.string();  // a folder: left alone, no failure
  slot.remove();
  EXPECT_TRUE(fs::is_directory(dir_));
  FXSlot fresh(1);
  // The fresh slot has the same index, because the index is part of the record being compared.
  EXPECT_EQ(slot.to_dict(), fresh.to_dict());
  EXPECT_FALSE(slot.native_state_path.has_value());
}

TEST_F(FxSlotTest, StateTravelsAsBase64AndBadTextIsOnlyLogged) {
  FXSlot slot(2);
  EXPECT_FALSE(slot.get_state_b64().has_value());
  FakePluginSpec empty;
  // A plug-in that answers with an empty state is treated like an empty slot: there is nothing to
  // save.
  empty.state = "";
  slot.load(bundle("Empty.vst3", empty));
  EXPECT_FALSE(slot.get_state_b64().has_value());

  slot.load(bundle("Echo.vst3"));
  EXPECT_EQ(slot.get_state_b64(), qm::base64_encode("STATE"));
  // Fetched after the Echo load, since `last` follows the most recent load. The pointer is of use
  // only while the slot keeps this plug-in.
  auto* fake = lib_->calls->last.load();

  ::testing::internal::CaptureStdout();
  // An empty text means that there is nothing to restore, so no failure is logged.
  slot.set_state_b64(std::string());
  slot.set_state_b64(qm::base64_encode("NEW-STATE").insert(4, "\n"));  // stray characters are skipped
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(fake->spec().state, "NEW-STATE");

  ::testing::internal::CaptureStdout();
  // Base64 comes in groups of four characters, so three fail to decode. The plug-in never sees the
  // text and keeps its state.
  slot.set_state_b64(std::string("abc"));  // wrong padding
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[FXRack] slot 2: could not restore state: ", 0), 0u) << out;
  EXPECT_EQ(fake->spec().state, "NEW-STATE");

  // Now the text decodes and the plug-in itself refuses it. Both kinds of failure end in a log
  // line, and neither throws.
  fake->spec().refuses_state = true;
  ::testing::internal::CaptureStdout();
  slot.set_state_b64(qm::base64_encode("X"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[FXRack] slot 2: could not restore state: state refused\n");
}

TEST_F(FxSlotTest, SnapshotsSkipUnknownAndNullEntriesAndCountRefusals) {
  FakePluginSpec spec;
  // After the name and the value come the list of valid values, the range, and flags: the first
  // makes writing fail, the second makes reading fail.
  spec.params = {FakeParamSpec{"gain", ParamValue(Json(1.0))},
                 FakeParamSpec{"mode", ParamValue::object([] { return std::string("Hall"); })},
                 FakeParamSpec{"broken", ParamValue(Json(0.1)), {}, {}, false, true},
                 FakeParamSpec{"lock_a", ParamValue(Json(0.0)), {}, {}, true},
                 FakeParamSpec{"lock_b", ParamValue(Json(0.0)), {}, {}, true}};
  FXSlot slot(4);
  EXPECT_FALSE(slot.parameter_snapshot().has_value());
  slot.load(bundle("Rev.vst3", spec));
  // "broken" is left out because its value cannot be read, and "mode" appears as the text of its
  // object.
  EXPECT_EQ(*slot.parameter_snapshot(), Json::parse(R"({"gain": 1.0, "mode": "Hall", "lock_a": 0.0, "lock_b": 0.0})"));

  // A snapshot that is not an object restores nothing and counts no refusals.
  EXPECT_EQ(slot.apply_parameter_snapshot(Json::array({1, 2})), 0);
  EXPECT_EQ(slot.apply_parameter_snapshot(Json("gain")), 0);
  ::testing::internal::CaptureStdout();
  // "gain" is taken, the unknown "nope" and the null "mode" are passed over without being counted,
  // and the two locked parameters refuse, which makes 2. The refusals share a single log line.
  const int refused =
      slot.apply_parameter_snapshot(Json::parse(R"({"gain": 2.0, "nope": 1, "mode": null, "lock_a": 1, "lock_b": 1})"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[FXRack] slot 4: 2 parameter(s) would not restore\n");
  EXPECT_EQ(refused, 2);
  // The refusals did not undo or stop the entry that could be restored.
  EXPECT_EQ((*slot.parameter_snapshot())["gain"], 2.0);

  FakePluginSpec bare;
  slot.load(bundle("Bare.vst3", bare));
  // A loaded plug-in without parameters gives an empty object; an empty slot gives no snapshot at
  // all.
  EXPECT_EQ(*slot.parameter_snapshot(), Json::object());
}

TEST_F(FxSlotTest, OneShotRenderPadsShortResultsAndKeepsLongOnes) {
  struct Case {
    std::size_t out_frames;
    std::size_t expected_frames;
    // For 120 frames in, a plug-in that returns 100 gets 20 zeros appended, one that returns 130
    // keeps its 10 extra frames, and one that returns 120 is left alone.
    std::size_t zero_from;  // frames from here on are zero
  } cases[] = {{100, 120, 100}, {130, 130, 130}, {120, 120, 120}};
  for (const auto& c : cases) {
    FakePluginSpec spec;
    spec.out_frames = c.out_frames;
    FXSlot slot(0);
    slot.load(bundle("Pad" + std::to_string(c.out_frames) + ".vst3", spec));
    const AudioBuffer<float> out = slot.process(ramp(2, 120), 48000);
    ASSERT_EQ(out.frames(), c.expected_frames);
    ASSERT_EQ(out.channels(), 2u);
    EXPECT_FLOAT_EQ(out.at(1, 0), 0.001f);
    for (std::size_t f = c.zero_from; f < c.expected_frames && c.zero_from < 120; ++f)
      EXPECT_EQ(out.at(1, f), 0.0f) << c.out_frames << " frame " << f;
    if (c.expected_frames > 120) {
      // The input ramp ends at 0.120, so 0.25 can only come from the plug-in.
      EXPECT_EQ(out.at(0, 125), 0.25f);  // the plug-in's own tail kept
    }
  }
}

TEST_F(FxSlotTest, BypassedDisabledAndEmptySlotsPassTheInputThrough) {
  FakePluginSpec spec;
  spec.gain = 3.0f;
  FXSlot slot(0);
  // One channel, so passing the input through is checked on mono audio.
  const AudioBuffer<float> in = ramp(1, 16);
  EXPECT_EQ(slot.process(in, 48000).at(0, 5), in.at(0, 5));
  slot.load(bundle("Loud.vst3", spec));
  EXPECT_FLOAT_EQ(slot.process(in, 48000).at(0, 5), 3.0f * in.at(0, 5));
  slot.bypass = true;
  EXPECT_EQ(slot.process(in, 48000).at(0, 5), in.at(0, 5));
  slot.bypass = false;
  slot.enabled = false;
  EXPECT_EQ(slot.process(in, 48000).at(0, 5), in.at(0, 5));
  // Of the four process calls only the second reached the plug-in; an empty, bypassed or disabled
  // slot does not call it.
  EXPECT_EQ(lib_->calls->processes, 1);
}

TEST_F(FxSlotTest, AFailingRenderLogsAndReturnsTheInput) {
  FakePluginSpec spec;
  spec.process_failure = "the effect refused a block";
  FXSlot slot(2);
  slot.load(bundle("Bad.vst3", spec));
  ::testing::internal::CaptureStdout();
  // The one-shot path does not throw when the plug-in fails: it logs the reason and hands back the
  // input, here 8 frames with 0.008 at the last.
  const AudioBuffer<float> out = slot.process(ramp(2, 8), 48000);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[FXRack] slot 2 processing error: the effect refused a block\n");
  EXPECT_EQ(out.frames(), 8u);
  EXPECT_FLOAT_EQ(out.at(0, 7), 0.008f);
  // The streaming path passes the failure on.
  EXPECT_THROW(slot.render_continuous(ramp(2, 8), 48000), qm::RuntimeError);
}

TEST_F(FxSlotTest, AResetRefusedOffTheMainThreadIsLearnedOncePerPlugin) {
  FakePluginSpec spec;
  spec.refuses_reset_off_main = true;
  spec.name = "Stubborn";
  FXSlot slot(6);
  const std::string path = bundle("Stubborn.vst3", spec);
  slot.load(path);
  ::testing::internal::CaptureStdout();
  // The first render asks for a reset, is refused and renders again without one, which makes two
  // calls. The other two renders skip the reset straight away, so the totals are one reset and
  // four calls.
  for (int i = 0; i < 3; ++i) slot.process(ramp(2, 4), 48000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[FXRack] slot 6: 'Stubborn' cannot be reset off the main thread \xE2\x80\x94 rendering with "
                 "reset=False. State carries between renders for this plugin.\n");
  EXPECT_EQ(lib_->calls->resets, 1);
  EXPECT_EQ(lib_->calls->processes, 4);
  // The same path again: a load forgets the refusal even when the plug-in has not changed.
  slot.load(path);
  ::testing::internal::CaptureStdout();
  slot.process(ramp(2, 4), 48000);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lib_->calls->resets, 2);  // tried again after a new load
}

// A plug-in that renders silence gives silence: its input never takes its
// place, and the slot says so once.
TEST_F(FxSlotTest, ASilentPluginGivesItsSilenceAndSaysSoOnce) {
  FakePluginSpec spec;
  spec.gain = 0.0f;
  spec.name = "Quiet";
  FXSlot slot(1);
  slot.load(bundle("Quiet.vst3", spec));
  // Set after the load, because a load clears this mark.
  slot.silent_in_process = true;
  const AudioBuffer<float> in = ramp(2, 8);
  // With silence at the input, passing it through could not be told from the plug-in's own
  // silence.
  ASSERT_NE(in.at(0, 3), 0.0f);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slot.process(in, 48000).at(0, 3), 0.0f);
    EXPECT_EQ(slot.render_continuous(in, 48000).at(0, 3), 0.0f);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[FXRack] slot 1: 'Quiet' renders only silence in this process; its silence is what the slot gives "
            "until it sounds again.\n");
  // The mark does not skip the work: three rounds of two renders call the plug-in six times, so
  // the slot can notice when it sounds again.
  EXPECT_EQ(lib_->calls->processes, 6);
  EXPECT_EQ(slot.to_dict()["passes_through"], false);
}

TEST_F(FxSlotTest, StreamingNeverResets) {
  FXSlot slot(0);
  slot.load(bundle("Echo.vst3"));
  // Four blocks give four renders and no reset, so what the plug-in holds at the end of one block
  // is still there for the next.
  for (int i = 0; i < 4; ++i) slot.render_continuous(ramp(2, 64), 48000);
  EXPECT_EQ(lib_->calls->resets, 0);
  EXPECT_EQ(lib_->calls->processes, 4);
}

// --- parameter description

TEST_F(FxSlotTest, ParameterDescriptionTable) {
  // Gives n numeric choices, 0, 0.5, 1.0 and so on, to try both sides of the limit on list length.
  auto numbers = [](int n) {
    std::vector<Json> v;
    for (int i = 0; i < n; ++i) v.push_back(Json(i * 0.5));
    return v;
  };
  // 29 numbers and one text make 30 entries. A purely numeric list is a choice up to 24 entries
  // and turns into a float range at 25, but a list holding a text stays a choice even at 30.
  std::vector<Json> thirty_with_text = numbers(29);
  thirty_with_text.push_back("Max");
  // An infinite bound cannot be shown as a range: "rinf" becomes read-only and loses min and max,
  // while its step of 0.1 is still reported.
  const double inf = std::numeric_limits<double>::infinity();
  // Each row gives one parameter and the whole entry expected for it. A bool value makes the type
  // bool even beside a list of three numbers, and a false/true list makes 1.0 a bool too. A step
  // that is zero, null or a text is dropped and the range is kept.
  struct Case {
    // The third flag, used by "vvfail", makes reading the list of valid values fail; the
    // description then falls back to the range instead of dropping the parameter.
    FakeParamSpec param;
    // Null for the two long lists, whose choices are checked by hand in the loop. "nanv" expects
    // the text "nan", since JSON has no number for it, and the label of "_dry_wet_" loses its
    // outer underscores and shows the inner one as a space.
    const char* expected;
  } cases[] = {
      {{"on", ParamValue(Json(true)), std::vector<Json>{0, 1, 2}},
       R"({"name": "on", "label": "on", "type": "bool", "dsp": "unverified", "value": true, "min": 0.0, "max": 1.0})"},
      {{"sw", ParamValue(Json(1.0)), std::vector<Json>{false, true}},
       R"({"name": "sw", "label": "sw", "type": "bool", "dsp": "unverified", "value": true, "min": 0.0, "max": 1.0})"},
      {{"c24", ParamValue(Json(0.0)), numbers(24), std::nullopt}, nullptr},  // checked below: 24 choices
      {{"c25", ParamValue(Json(0.0)), numbers(25), std::vector<Json>{0.0, 12.0, 0.5}},
       R"({"name": "c25", "label": "c25", "type": "float", "dsp": "unverified", "value": 0.0, "min": 0.0, "max": 12.0, "step": 0.5})"},
      {{"c30", ParamValue(Json(0.0)), thirty_with_text, std::nullopt}, nullptr},
      {{"r0", ParamValue(Json(0.2)), std::nullopt, std::vector<Json>{0.0, 1.0, 0.0}},
       R"({"name": "r0", "label": "r0", "type": "float", "dsp": "unverified", "value": 0.2, "min": 0.0, "max": 1.0})"},
      {{"rinf", ParamValue(Json(0.2)), std::nullopt, std::vector<Json>{-inf, 1.0, 0.1}},
       R"({"name": "rinf", "label": "rinf", "type": "readonly", "dsp": "unverified", "value": 0.2, "step": 0.1})"},
      {{"r55", ParamValue(Json(5.0)), std::nullopt, std::vector<Json>{5.0, 5.0, nullptr}},
       R"({"name": "r55", "label": "r55", "type": "float", "dsp": "unverified", "value": 5.0, "min": 5.0, "max": 5.0})"},
      {{"rtwo", ParamValue(Json(1)), std::nullopt, std::vector<Json>{1, 3}},
       R"({"name": "rtwo", "label": "rtwo", "type": "float", "dsp": "unverified", "value": 1, "min": 1.0, "max": 3.0})"},
      {{"rtext", ParamValue(Json(1)), std::nullopt, std::vector<Json>{0.0, 1.0, "fine"}},
       R"({"name": "rtext", "label": "rtext", "type": "float", "dsp": "unverified", "value": 1, "min": 0.0, "max": 1.0})"},
      {{"nanv", ParamValue(Json(std::nan(""))), std::nullopt, std::nullopt},
       R"({"name": "nanv", "label": "nanv", "type": "readonly", "dsp": "unverified", "value": "nan"})"},
      {{"_dry_wet_", ParamValue(Json(0.5)), std::nullopt, std::vector<Json>{0.0, 1.0}},
       R"({"name": "_dry_wet_", "label": "dry wet", "type": "float", "dsp": "unverified", "value": 0.5, "min": 0.0, "max": 1.0})"},
      {{"vvfail", ParamValue(Json(0.5)), std::vector<Json>{0, 1}, std::vector<Json>{0.0, 1.0}, false, false, true},
       R"({"name": "vvfail", "label": "vvfail", "type": "float", "dsp": "unverified", "value": 0.5, "min": 0.0, "max": 1.0})"},
  };
  for (auto& c : cases) {
    FakePluginSpec spec;
    spec.params = {c.param};
    FXSlot slot(0);
    slot.load(bundle(c.param.name + ".vst3", spec));
    const Json list = slot.describe_parameters();
    // Ends the test if the list is empty, since the first entry is read right after.
    ASSERT_EQ(list.size(), 1u) << c.param.name;
    const Json& e = list[0];
    if (c.expected) {
      // Compared as text, so the order of the keys and the form of the numbers count: "rtwo" must
      // give its value as 1 but its min as 1.0.
      EXPECT_EQ(qm::to_json_text(e, qm::JsonStyle::Protocol),
                qm::to_json_text(Json::parse(c.expected), qm::JsonStyle::Protocol))
          << c.param.name;
    } else if (c.param.name == "c24") {
      EXPECT_EQ(e["type"], "choice");
      EXPECT_EQ(e["choices"].size(), 24u);
    } else {
      EXPECT_EQ(e["type"], "choice");
      EXPECT_EQ(e["choices"].size(), 30u);
      // The text keeps its place as the last of the 30 entries and is not turned into a number.
      EXPECT_EQ(e["choices"][29], "Max");
    }
  }
}

TEST_F(FxSlotTest, DescriptionLeavesOutUnreadableParametersAndShowsVerdicts) {
  FakePluginSpec spec;
  spec.params = {FakeParamSpec{"gain", ParamValue(Json(1.0))},
                 FakeParamSpec{"broken", ParamValue(Json(0.1)), {}, {}, false, true},
                 FakeParamSpec{"mode", ParamValue::object([] { return std::string("Hall"); }),
                               std::vector<Json>{"Room", "Hall"}, std::nullopt}};
  FXSlot slot(0);
  // An empty slot gives an empty list, not a null and not an exception.
  EXPECT_EQ(slot.describe_parameters(), Json::array());
  slot.load(bundle("Rev.vst3", spec));
  // Verdicts are looked up by parameter name, so one set here by hand appears in the entry for
  // "gain".
  slot.parameter_dsp_status["gain"] = "verified";
  const Json list = slot.describe_parameters();
  // "broken" cannot be read and is left out; the parameters before and after it are still
  // described.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["dsp"], "verified");
  EXPECT_EQ(list[1]["name"], "mode");
  EXPECT_EQ(list[1]["type"], "choice");
  // The value is an object in the plug-in and is shown by its text, which matches one of the
  // choices.
  EXPECT_EQ(list[1]["value"], "Hall");
  EXPECT_EQ(list[1]["choices"], Json::parse(R"(["Room", "Hall"])"));
}

}  // namespace
}  // namespace qm::plugins
