// The preflight worker as a process of the backend on the real test bundles,
// and its file steps on a kept file checked by sndfile-info.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "plugins/preflight_worker.hpp"
#include "platform/plughost/plughost.hpp"
#include "qm_test_plugins.hpp"
#include "worker_run_support.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::test::WorkerResult;

// Each test builds a JSON request, hands it to the preflight worker through run_backend_worker and
// judges the exit status, the one reply line and what is left under the output folder. The fixture
// gives every test its own scratch directory, with the worker's output in "out" below it. Two
// tests also load the synth in this process, one to make a state to send, the other to render
// audio for the worker's file functions, which it calls directly.
class PreflightWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / ("qm_preflight_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run can leave a directory behind, and process ids get reused, so the path is
    // cleared before use.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Json request(int rate, int note) const {
    Json r = Json::object();
    r["plugin_path"] = QM_TEST_SYNTH_BUNDLE;
    r["output_dir"] = (dir / "out").string();
    r["sample_rate"] = rate;
    r["test_note"] = note;
    return r;
  }

  // One run; checks that standard output held exactly one line.
  Json run(const std::optional<std::string>& input, int* status = nullptr) {
    const WorkerResult r = qm::test::run_backend_worker("preflight", {}, input);
    // Stored before the output is checked, so the caller gets the exit status even when the line
    // count is wrong.
    if (status) *status = r.status;
    EXPECT_EQ(r.out.size(), 1u) << r.err_text();
    // EXPECT_EQ does not stop the function, so this return keeps r.out[0] from being read when
    // there is no line.
    if (r.out.size() != 1) return Json();
    return parse_json(r.out[0]);
  }
  Json run_request(const Json& req, int* status = nullptr) {
    return run(std::optional<std::string>(to_json_text(req, JsonStyle::Protocol)), status);
  }

  std::vector<std::string> samples_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing Samples folder gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort below.
    for (const auto& e : fs::directory_iterator(dir / "out" / "Samples", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

// The synth's documented peak for velocity 100 at default Gain and Volume.
constexpr double SYNTH_PEAK = 0.5 * 100.0 / 127.0;

TEST_F(PreflightWorker, PassesOnTheTestSynthAndLeavesOnlyTheUsersFile) {
  // A file of the user's that happens to bear the test file's name.
  fs::create_directories(dir / "out" / "Samples");
  // The name matches the first round's note, 60, so that round meets the clash; the second round
  // uses note 69.
  const fs::path users = dir / "out" / "Samples" / "preflight_test_60.wav";
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // copy_file reads them.
  std::ofstream(users, std::ios::binary) << "not a test file, the user's own";
  const fs::path users_copy = dir / "users_copy";
  fs::copy_file(users, users_copy);

  for (const auto& [rate, note] : std::vector<std::pair<int, int>>{{44100, 60}, {48000, 69}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, note " + std::to_string(note));
    int status = -1;
    const Json reply = run_request(request(rate, note), &status);
    EXPECT_EQ(status, 0) << reply;
    EXPECT_EQ(reply["status"], "Passed");
    EXPECT_EQ(reply["message"], "Offline test render and metadata checks completed.");
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply["details"].items()) keys.push_back(k);
    // Compared as a sequence, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"peak_amplitude", "peak_db", "metadata_write_success",
                                              "metadata_read_success", "temp_file_written", "temp_file_deleted"}));
    const double peak = reply["details"]["peak_amplitude"].get<double>();
    // 0.5 * 100 / 127 is about 0.3937, and 1% of that allows roughly 0.004 either way; in decibels
    // the peak is about -8.1.
    EXPECT_NEAR(peak, SYNTH_PEAK, SYNTH_PEAK * 0.01);
    EXPECT_NEAR(reply["details"]["peak_db"].get<double>(), 20.0 * std::log10(peak), 1e-9);
    EXPECT_EQ(reply["details"]["metadata_write_success"], true);
    EXPECT_EQ(reply["details"]["metadata_read_success"], true);
    EXPECT_EQ(reply["details"]["temp_file_written"], true);
    EXPECT_EQ(reply["details"]["temp_file_deleted"], true);
    EXPECT_EQ(samples_files(), std::vector<std::string>{"preflight_test_60.wav"});
  }
  EXPECT_EQ(std::system(("cmp -s '" + users.string() + "' '" + users_copy.string() + "'").c_str()), 0);
}

TEST_F(PreflightWorker, RestoresTheStateSent) {
  plughost::VST3Plugin synth(QM_TEST_SYNTH_BUNDLE);
  const double default_gain = synth.parameter("Gain").value();
  synth.parameter("Gain").set_raw_value(0.75);
  (void)synth.render({}, {.duration = 0.01, .sample_rate = 48000, .num_channels = 2});
  const double raised_gain = synth.parameter("Gain").value();
  // With equal gains the expected ratio below would be 1, and a worker that ignored the state
  // would pass too.
  ASSERT_NE(raised_gain, default_gain);

  Json req = request(48000, 60);
  // Taken before plugin_state is added to the request, as the baseline for both comparisons below.
  const double plain_peak = run_request(req)["details"]["peak_amplitude"].get<double>();
  req["plugin_state"] = base64_encode(synth.raw_state());
  const Json reply = run_request(req);
  EXPECT_EQ(reply["status"], "Passed") << reply;
  EXPECT_NEAR(reply["details"]["peak_amplitude"].get<double>() / plain_peak, raised_gain / default_gain, 0.01);

  // A state that cannot be decoded is skipped without a word.
  req["plugin_state"] = "QUJD=";
  const Json skipped = run_request(req);
  EXPECT_EQ(skipped["status"], "Passed") << skipped;
  // The peak must return to the baseline, not the raised level, which shows that the run went on
  // with the default gain.
  EXPECT_NEAR(skipped["details"]["peak_amplitude"].get<double>(), plain_peak, plain_peak * 1e-6);
}

TEST_F(PreflightWorker, GainOverFullScaleIsClippedNotWrapped) {
  Json req = request(48000, 60);
  // 12 dB is a factor of about 3.98, which lifts the 0.3937 peak to about 1.57, well over full
  // scale.
  req["input_gain_db"] = 12;
  const Json reply = run_request(req);
  ASSERT_EQ(reply["status"], "Passed") << reply;
  const double peak = reply["details"]["peak_amplitude"].get<double>();
  EXPECT_LE(peak, 1.0);
  // 0.999 is about -0.009 dB, so this bound agrees with the 0.01 dB tolerance below.
  EXPECT_GT(peak, 0.999);
  EXPECT_NEAR(reply["details"]["peak_db"].get<double>(), 0.0, 0.01);
}

TEST_F(PreflightWorker, FailuresAnswerOneFailedLine) {
  const auto with = [&](const char* key, const Json& value) {
    Json r = request(48000, 60);
    // A discarded value means "leave the key out". JSON null stays free as a case of its own,
    // since the worker must answer both.
    if (value.is_discarded()) r.erase(key);
    else r[key] = value;
    return to_json_text(r, JsonStyle::Protocol);
  };
  const Json drop(Json::value_t::discarded);
  struct Case {
    std::optional<std::string> input;
    std::string message_prefix;
  };
  // The prefixes fall into three groups: errors raised in the test render, a plugin path that does
  // not exist, and a payload that cannot be used. The note 4294967356 is 2^32 + 60: cut to 32 bits
  // it would become the valid note 60, so the range check has to see the full number.
  const std::vector<Case> cases = {
      {with("plugin_path", QM_TEST_FX_BUNDLE), "Plugin test render crashed: PluginError: "},
      {with("plugin_path", QM_TEST_VST2_LIBRARY),
       "Plugin test render crashed: ValueError: 'qm-test-vst2.so' is a VST2 plug-in. "},
      {with("plugin_path", QM_TEST_NOFACTORY_BUNDLE), "Plugin test render crashed: PluginLoadError: "},
      {with("test_note", 200), "Plugin test render crashed: ValueError: test_note must be a MIDI note from 0 to 127"},
      {with("test_note", 4294967356LL), "Plugin test render crashed: ValueError: test_note must be a MIDI note"},
      {with("output_dir", drop), "Plugin test render crashed: TypeError: "},
      {with("plugin_path", (dir / "Missing.vst3").string()),
       "Plugin path does not exist: " + (dir / "Missing.vst3").string()},
      {with("plugin_path", drop), "Plugin path does not exist: None"},
      {with("plugin_path", nullptr), "Plugin path does not exist: None"},
      {with("plugin_path", ""), "Plugin path does not exist: "},
      {std::nullopt, "Invalid preflight payload: "},
      {"{\"plugin_path\": ", "Invalid preflight payload: "},
      {"[1, 2]", "Invalid preflight payload: the request must be a JSON object, not array"},
      {with("test_note", "sixty"), "Invalid preflight payload: "},
      {with("sample_rate", nullptr), "Invalid preflight payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<empty input>"));
    int status = -1;
    const Json reply = run(c.input, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(reply["status"], "Failed");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is free to vary.
    EXPECT_EQ(reply["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << reply["message"];
    EXPECT_EQ(reply["details"], Json::object());
    // Also holds when the worker stopped before making the Samples folder, as samples_files then
    // returns an empty list.
    EXPECT_TRUE(samples_files().empty()) << "no test file stays behind";
  }
}

TEST_F(PreflightWorker, WritesA24BitFileWithRootAndLoop) {
  plughost::VST3Plugin synth(QM_TEST_SYNTH_BUNDLE);
  // 0.1 s at 44100 Hz is 4410 frames, enough to contain the loop from 100 to 999 expected below.
  const auto audio = synth.render({plughost::MidiMessage::note_on(0, 64, 100, 0.0)},
                                  {.duration = 0.1, .sample_rate = 44100, .num_channels = 2});
  const fs::path kept = dir / "kept.wav";
  write_preflight_test_file(kept, audio, 44100);
  EXPECT_NEAR(preflight_file_peak(kept), 0.5 * 100.0 / 127.0, 0.01);
  // Must come before sndfile-info runs: the root note 64 is passed only here, not to
  // write_preflight_test_file.
  const MetadataCheck check = check_preflight_metadata(kept, 64);
  EXPECT_TRUE(check.write_success);
  EXPECT_TRUE(check.read_success);

  const fs::path info = dir / "info.txt";
  ASSERT_EQ(std::system(("sndfile-info '" + kept.string() + "' > '" + info.string() + "' 2>&1").c_str()), 0);
  std::ifstream in(info);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These strings include sndfile-info's own column spacing, so they must match its output to the
  // character.
  for (const char* expected : {"WAVE_FORMAT_PCM", "Bit Width     : 24", "Sample Rate   : 44100", "Channels      : 2",
                               "Midi Note    : 64", "Loop Count   : 1", "Start :   100  End :   999"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  // 20 * log10(1e-05) would be -100, so the expected -90 pins a floor; 0.5 lies above it and
  // follows the plain formula.
  EXPECT_DOUBLE_EQ(preflight_peak_db(1e-05), -90.0);
  EXPECT_NEAR(preflight_peak_db(0.5), -6.0206, 1e-4);
}

}  // namespace
}  // namespace qm::plugins
