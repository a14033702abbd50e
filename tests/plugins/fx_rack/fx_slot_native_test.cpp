// A slot with a native host attached (a stand-in client): where its audio,
// parameter, state and editor work goes, and attaching and detaching.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "fx_fake_library.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/native_host_client.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeParamSpec;
using testing::FakePlugin;
using testing::FakePluginSpec;

// Counts calls and returns canned answers. The fields are public so a test can change the
// behaviour of a host that is already attached, for example by setting stop_fails.
class FakeHost : public NativeHostClient {
 public:
  // The flag is what supports_parameters() answers. Attaching with false gives the slot's
  // "realtime host" log line, attaching with true its "native Audio Unit host" line.
  explicit FakeHost(bool parameters) : parameters_(parameters) {}
  bool supports_parameters() const override { return parameters_; }
  bool supports_state() const override { return true; }
  void start() override {}
  void stop() override {
    // Counted before the throw, so a stop that fails still shows up as one attempt.
    ++stops;
    if (stop_fails) throw qm::RuntimeError("stop failed");
  }
  AudioBuffer<float> process(const AudioBuffer<float>& audio, int) override {
    ++processes;
    if (process_failure) throw qm::RuntimeError(*process_failure);
    AudioBuffer<float> out = audio;
    // Scales every sample of every channel. The default gain of 3 makes host output recognisable:
    // an input of 0.25 comes back as 0.75.
    for (std::size_t i = 0; i < out.channels() * out.frames(); ++i) out.data()[i] *= gain;
    return out;
  }
  void start_stream(int, int) override {}
  AudioBuffer<float> process_stream(const AudioBuffer<float>& pcm, int rate) override {
    // Goes on to process(), so one streamed block raises both counters. One offline and one
    // streamed render leave processes at 2 and streams at 1.
    ++streams;
    return process(pcm, rate);
  }
  Json list_parameters() override { return parameters; }
  Json set_parameter(const std::string&, const Json&) override { return reply; }
  bool load_state(const std::string& path) override {
    // Keeps the file's bytes as they are at the time of the call, read in binary so nothing is
    // translated. A later overwrite of the same path does not alter entries already recorded.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    loaded_states.push_back(ss.str());
    return true;
  }
  // Reports success but leaves the file at that path untouched.
  bool save_state(const std::string&) override { return true; }
  void open_editor(const std::optional<std::string>&, EditorClosedCallback) override {}
  bool raise_editor() override { return raises_answer; }
  bool close_editor() override {
    ++closes;
    return true;
  }

  bool parameters_;
  float gain = 3.0f;
  int stops = 0, processes = 0, streams = 0, closes = 0;
  bool stop_fails = false;
  bool raises_answer = false;
  std::optional<std::string> process_failure;
  Json parameters = Json::array();
  Json reply = Json::object();
  std::vector<std::string> loaded_states;
};

class FxSlotNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process share the name, so TearDown has to remove it.
    dir_ = fs::temp_directory_path() / ("qm-fx-native-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "Echo.vst3");
    lib_ = std::make_shared<FakeLibrary>();
    FakePluginSpec spec;
    spec.name = "Echo";
    spec.params = {FakeParamSpec{"gain", ParamValue(Json(1.0))}, FakeParamSpec{"mix", ParamValue(Json(0.5))}};
    // The spec is keyed by the path string, so load() must be given exactly this string to get the
    // Echo plugin.
    lib_->specs[(dir_ / "Echo.vst3").string()] = spec;
    // The fake has to be installed before load(), because the hosting library is set globally and
    // not handed to the slot.
    set_hosting_library(lib_);
    slot_.load((dir_ / "Echo.vst3").string());
  }
  void TearDown() override {
    // Puts the real library back, or tests that run later in this process would still meet the
    // fake.
    set_hosting_library(plughost_hosting_library());
    fs::remove_all(dir_);
  }
  std::shared_ptr<FakeHost> attach(bool parameters) {
    auto host = std::make_shared<FakeHost>(parameters);
    // Set before the commit, because the slot copies this path into native_state_path while
    // attaching.
    host->_qm_state_path = (dir_ / "slot0.bin").string();
    ::testing::internal::CaptureStdout();
    // Only this call runs under the capture, so attach_line_ holds the attach message and nothing
    // else.
    slot_.commit_native_host((dir_ / "Echo.vst3").string(), host);
    attach_line_ = ::testing::internal::GetCapturedStdout();
    return host;
  }
  FakePlugin& instance() { return *lib_->calls->last.load(); }
  fs::path dir_;
  std::shared_ptr<FakeLibrary> lib_;
  // Declared after lib_ and therefore destroyed before it, while the fixture still holds the
  // library.
  FXSlot slot_{0};
  std::string attach_line_;
};

TEST_F(FxSlotNativeTest, AttachingNamesTheKindAndTakesTheStatePath) {
  // Committing a null host hands the path back and attaches nothing.
  EXPECT_EQ(slot_.commit_native_host("/x/Echo.component", nullptr), "/x/Echo.component");
  EXPECT_FALSE(slot_.has_native_host());
  auto bridge = attach(false);
  EXPECT_EQ(attach_line_, "[FXRack] slot 0: 'Echo' now rendering through the realtime host (Echo.vst3)\n");
  EXPECT_EQ(slot_.native_state_path, (dir_ / "slot0.bin").string());
  EXPECT_TRUE(slot_.to_dict()["native_host"]);
  // A host that throws from stop() must still be detached, and the exception must not leave
  // disable_native_host().
  bridge->stop_fails = true;
  slot_.disable_native_host();
  EXPECT_FALSE(slot_.has_native_host());
  EXPECT_EQ(bridge->stops, 1);
  EXPECT_EQ(slot_.native_state_path, (dir_ / "slot0.bin").string());  // kept by a detach
  // With no host left this does nothing, so the stop count stays at 1.
  slot_.disable_native_host();
  EXPECT_EQ(bridge->stops, 1);

  auto au = attach(true);
  EXPECT_EQ(attach_line_, "[FXRack] slot 0: 'Echo' now rendering through the native Audio Unit host (Echo.vst3)\n");
  slot_.load((dir_ / "Echo.vst3").string());  // a replacing load stops the host
  EXPECT_EQ(au->stops, 1);
  EXPECT_FALSE(slot_.has_native_host());
}

TEST_F(FxSlotNativeTest, AudioGoesToTheHostAndSnapshotsStayInProcess) {
  auto host = attach(true);
  const AudioBuffer<float> in(2, 16, 0.25f);
  EXPECT_FLOAT_EQ(slot_.process(in, 48000).at(1, 3), 0.75f);
  EXPECT_FLOAT_EQ(slot_.render_continuous(in, 48000).at(0, 0), 0.75f);
  EXPECT_EQ(host->processes, 2);
  EXPECT_EQ(host->streams, 1);
  EXPECT_EQ(lib_->calls->processes, 0);
  slot_.silent_in_process = true;  // pass-through is for slots without a host
  EXPECT_FLOAT_EQ(slot_.process(in, 48000).at(0, 0), 0.75f);
  // Under a host there is no snapshot to take, and applying one reports 0 even though gain does
  // reach the in-process instance.
  EXPECT_FALSE(slot_.parameter_snapshot().has_value());
  EXPECT_EQ(slot_.apply_parameter_snapshot(Json::parse(R"({"gain": 2.0})")), 0);
  EXPECT_EQ(instance().value_of("gain"), 2.0);  // written in process all the same
}

TEST_F(FxSlotNativeTest, TheAudioUnitToolDescribesAndSetsItsOwnParameters) {
  auto host = attach(true);
  // NaN is not standard JSON, so this text goes through qm::parse_json. The expected list holds
  // the string "nan" instead and can use Json::parse.
  host->parameters = qm::parse_json(R"([
    {"name": "Cut_Off", "value": 0.5, "min": 0, "max": 1},
    {"name": "", "value": 1},
    {"name": "Mode", "value": 1, "indexed": true, "choices": ["A", 2]},
    {"name": "Flat", "value": 5, "min": 5, "max": 5},
    {"name": "Empty", "value": 0, "indexed": true, "choices": [], "min": 0, "max": 2},
    {"name": "Loose", "value": 1, "indexed": false, "choices": ["x"]},
    {"name": "Nan", "value": NaN}])");
  const Json list = slot_.describe_parameters();
  // Seven entries give six, as the nameless one is dropped. Choices count only when indexed is
  // true and the list is not empty, and the number 2 becomes "2". Otherwise min below max gives a
  // float, so Empty falls back to 0..2, while equal bounds (Flat) or no bounds (Loose, Nan) give
  // readonly.
  EXPECT_EQ(list, Json::parse(R"([
    {"name": "Cut_Off", "label": "Cut_Off", "type": "float", "dsp": "unverified", "value": 0.5, "min": 0.0, "max": 1.0},
    {"name": "Mode", "label": "Mode", "type": "choice", "dsp": "unverified", "value": 1, "choices": ["A", "2"]},
    {"name": "Flat", "label": "Flat", "type": "readonly", "dsp": "unverified", "value": 5},
    {"name": "Empty", "label": "Empty", "type": "float", "dsp": "unverified", "value": 0, "min": 0.0, "max": 2.0},
    {"name": "Loose", "label": "Loose", "type": "readonly", "dsp": "unverified", "value": 1},
    {"name": "Nan", "label": "Nan", "type": "readonly", "dsp": "unverified", "value": "nan"}])"));

  // An unknown name must surface as KeyError and a refusal as ValueError. A missing and an empty
  // error text both fall back to "the plugin refused the value".
  struct Case {
    const char* reply;
    const char* error;  // nullptr: success
    const char* kind;
  } cases[] = {
      {R"({"found": false})", "'Echo' has no parameter 'cut'", "key"},
      {R"({"found": true, "ok": false})", "could not set cut=2.0: the plugin refused the value", "value"},
      {R"({"found": true, "ok": false, "error": ""})", "could not set cut=2.0: the plugin refused the value", "value"},
      {R"({"found": true, "ok": false, "error": "out of range"})", "could not set cut=2.0: out of range", "value"},
      {R"({"found": true, "ok": true, "value": 0.75})", nullptr, ""},
  };
  for (const auto& c : cases) {
    host->reply = Json::parse(c.reply);
    try {
      const Json out = slot_.set_parameter("cut", 2.0);
      EXPECT_EQ(c.error, nullptr) << c.reply;
      // The answer carries the host's 0.75, not the requested 2.0.
      EXPECT_EQ(out, Json::parse(R"({"name": "cut", "value": 0.75})"));
    } catch (const qm::KeyError& e) {
      EXPECT_STREQ(c.kind, "key");
      EXPECT_STREQ(e.what(), c.error);
    } catch (const qm::ValueError& e) {
      EXPECT_STREQ(c.kind, "value");
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(FxSlotNativeTest, TheBridgeFollowsTheInProcessInstance) {
  auto bridge = attach(false);
  // The engine has no parameter channel: the in-process instance is described and set.
  EXPECT_EQ(slot_.describe_parameters().size(), 2u);
  // Setting a parameter in process must push the new plugin state to the bridge once, since the
  // bridge has no other way to learn of it.
  EXPECT_EQ(slot_.set_parameter("gain", 2.0)["value"], 2.0);
  ASSERT_EQ(bridge->loaded_states.size(), 1u);
  EXPECT_EQ(bridge->loaded_states[0], instance().raw_state());
  slot_.set_state_b64(qm::base64_encode("RESTORED"));
  ASSERT_EQ(bridge->loaded_states.size(), 2u);
  // The bridge receives the decoded bytes, not the base64 text.
  EXPECT_EQ(bridge->loaded_states[1], "RESTORED");
  slot_.apply_parameter_snapshot(Json::parse(R"({"mix": 0.0})"));
  EXPECT_EQ(bridge->loaded_states.size(), 3u);
  EXPECT_EQ(slot_.get_native_state_b64(), qm::base64_encode("RESTORED"));
}

TEST_F(FxSlotNativeTest, VerificationUnderAHostIsInconclusive) {
  attach(true);
  ::testing::internal::CaptureStdout();
  // The host renders the audio while parameters change on the in-process instance, so a comparison
  // of renders could prove nothing. Each parameter gets the same verdict and reason.
  const Json result = slot_.verify_parameters();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, Json::parse(R"({"gain": "inconclusive", "mix": "inconclusive"})"));
  EXPECT_EQ(slot_.parameter_verify_failures.at("mix"),
            "rendered by the native host; parameters are set on the in-process instance");
  EXPECT_NE(out.find("[FXRack] slot 0: verify 'gain' -> rendered by the native host"), std::string::npos);
}

TEST_F(FxSlotNativeTest, HostProbeAndEditorRequests) {
  // These hosts are probed without being attached to the slot.
  FakeHost silent(true), loud(true), broken(true);
  // A gain of 0 turns any finite input into zeros, which the probe must report as no audio.
  silent.gain = 0.0f;
  broken.process_failure = "engine gone";
  EXPECT_FALSE(slot_.host_renders_audio(silent));
  EXPECT_TRUE(slot_.host_renders_audio(loud));
  ::testing::internal::CaptureStdout();
  // A host that throws counts as not rendering: the probe logs the message and returns false.
  EXPECT_FALSE(slot_.host_renders_audio(broken));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[FXRack] slot 0: native host probe failed: engine gone\n");

  auto host = attach(true);
  auto editor = std::make_shared<FakeHost>(true);
  slot_.set_editor_host(editor);
  EXPECT_FALSE(slot_.raise_editor());
  // The editor host still answers false, so a yes from the rendering host alone is enough.
  host->raises_answer = true;
  EXPECT_TRUE(slot_.raise_editor());
  // Closing reaches both hosts, once each.
  EXPECT_TRUE(slot_.close_editor());
  EXPECT_EQ(editor->closes, 1);
  EXPECT_EQ(host->closes, 1);
}

}  // namespace
}  // namespace qm::plugins
