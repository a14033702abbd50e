// The Audio Unit tool client against the tool's test build and its units, the
// release tool, and fake peers for silence, early exits, stray text and late
// stream replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "native_host_support.hpp"
#include "plugins/fx_rack/native_fx_host.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using plugins::NativeFXHost;

// Drives NativeFXHost through start, parameters, file renders, stream blocks, saved state and
// editor runs, each against a real child program. The fixture points the client at the tool's test
// build, and a test that needs another program switches before its host launches one. The program
// override, the unit folders and the environment variables outlive a test body, so TearDown resets
// them for the next test. Editor outcomes arrive on another thread, and Report carries them back
// to the waiting test.
class NativeFxHostTest : public ::testing::Test {
 protected:
  void SetUp() override { plugins::set_native_host_binary_for_testing(fs::path(QM_TEST_PLUGIN_HOST_PROGRAM)); }
  void TearDown() override {
    plugins::set_native_host_binary_for_testing(std::nullopt);
    plugins::set_audio_unit_install_folders_for_testing(std::nullopt);
    ::unsetenv("QM_FAKE_PEER_MODE");
    ::unsetenv("QM_FAKE_PEER_LOG");
    ::unsetenv("QM_TEST_AU_EDITOR_CLOSE_MS");
  }
  static std::string gain() { return std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component"; }
  // The fake peer takes its mode from the environment, so call this before the host launches its
  // program, either by start or by a first process_stream.
  static void use_fake(const char* mode) {
    plugins::set_native_host_binary_for_testing(fs::path(QM_FAKE_NATIVE_PEER));
    ::setenv("QM_FAKE_PEER_MODE", mode, 1);
  }
  // GoogleTest builds a new fixture object for each test, so files left by one test are not seen
  // by another.
  Scratch dir;
};

TEST_F(NativeFxHostTest, AudioUnitForSearchesTheInstallFoldersInOrder) {
  const fs::path system = dir.root / "system";
  const fs::path user = dir.root / "user";
  // Echo lies in both folders, so getting the system copy shows that the earlier folder wins. Only
  // lies in the second folder alone, so finding it shows that the search goes on after a miss.
  fs::create_directories(system / "Echo.component");
  fs::create_directories(user / "Echo.component");
  fs::create_directories(user / "Only.component");
  plugins::set_audio_unit_install_folders_for_testing(std::vector<fs::path>{system, user});
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> found;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/x/Echo.component", std::nullopt},  // no search for a missing .component
      {gain(), gain()},
      {"/x/Echo.vst3", (system / "Echo.component").string()},
      {"/x/Only.vst3", (user / "Only.component").string()},
      {"/x/Missing.vst3", std::nullopt},
      {"/x/Echo.COMPONENT", (system / "Echo.component").string()},  // the suffix test is case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::audio_unit_for(c.path), c.found) << c.path.value_or("<absent>");
}

TEST_F(NativeFxHostTest, StartFailuresNameTheirCause) {
  plugins::set_native_host_binary_for_testing(dir.root / "missing-tool");
  EXPECT_FALSE(plugins::host_available());
  NativeFXHost missing(gain());
  EXPECT_THROW_MESSAGE(missing.start(), "native plugin host is not built (run native_host/build)");

  plugins::set_native_host_binary_for_testing(fs::path(QM_PLUGIN_HOST_PROGRAM));
  // This program does start, unlike the missing one above; the failure is the tool's own answer to
  // the load, which the client puts behind its prefix.
  NativeFXHost release(gain());
  EXPECT_THROW_MESSAGE(release.start(),
                       "native host failed to load the plugin: Audio Unit plug-ins are not available on this platform");
  // A stop after a failed start must be accepted and leave the host not alive.
  release.stop();
  EXPECT_FALSE(release.alive());
}

TEST_F(NativeFxHostTest, ParametersStateAndFileRendersThroughTheTool) {
  NativeFXHost host(gain());
  EXPECT_FALSE(host.alive());
  // Without a tool nothing is started by these.
  EXPECT_EQ(host.list_parameters(), Json::array());
  // This answer comes from the client itself and has no "value" key, unlike the tool's answers in
  // the table below.
  EXPECT_EQ(host.set_parameter("Gain", 1),
            Json({{"ok", false}, {"found", false}, {"error", "native host is not running"}}));
  EXPECT_FALSE(host.save_state(dir.path("x.bin")));

  host.start();
  // A private temporary folder, so that renders of other tests are not counted.
  const fs::path tmp = dir.root / "tmp";
  // The folder has to exist: count_entries swallows the error for a missing folder and returns 0,
  // which would let the leftover check below pass without proving anything.
  fs::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  // The text is copied because the setenv that follows may invalidate what getenv returned. From
  // then on old_tmp only tells whether the variable was set.
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(host.plugin_name(), "Quillmere: QmTestGain");
  EXPECT_EQ(host.list_parameters().size(), 2u);
  struct Case {
    std::string name;
    // A choice may be set by its text: "Off" for Mode comes back as the number 0.0. An unknown
    // name and an empty one both fail, but only the empty one carries an error text.
    Json value;
    Json result;
  } cases[] = {
      {"Gain", 2, {{"ok", true}, {"found", true}, {"value", 2.0}, {"error", nullptr}}},
      {"Nope", 1, {{"ok", false}, {"found", false}, {"value", 0}, {"error", nullptr}}},
      {"Mode", "Off", {{"ok", true}, {"found", true}, {"value", 0.0}, {"error", nullptr}}},
      {"", 1, {{"ok", false}, {"found", false}, {"value", nullptr}, {"error", "missing parameter name"}}},
  };
  // The cases leave Gain at 2, which the render, the saved state and the restored session below
  // all depend on.
  for (const auto& c : cases) EXPECT_EQ(host.set_parameter(c.name, c.value), c.result) << c.name;

  AudioBuffer<float> mono(1, 1000);
  for (std::size_t i = 0; i < 1000; ++i) mono.at(0, i) = 0.25f * std::sin(0.05f * static_cast<float>(i));
  AudioBuffer<float> out = host.process(mono, 44100);
  ASSERT_EQ(out.channels(), 1u);
  ASSERT_EQ(out.frames(), 1000u);
  // The comparison allows only 4 units in the last place, so rounding the samples to 16 bits on
  // their way through the tool would fail here.
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(out.at(0, i), 2.0f * mono.at(0, i));
  // The empty prefix matches every name, so this counts whatever the render left behind in the
  // temporary folder.
  EXPECT_EQ(count_entries(tmp, ""), 0);
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");

  const std::string state = dir.path("slot0.bin");
  ASSERT_TRUE(host.save_state(state));
  // A binary property list begins with these eight characters.
  EXPECT_EQ(read_file(state).substr(0, 8), "bplist00");
  host.stop();
  EXPECT_FALSE(host.alive());

  // A new session starts from the saved state; a missing file is not sent.
  NativeFXHost restored(gain(), state);
  restored.start();
  EXPECT_EQ(restored.list_parameters()[0]["value"], 2.0);
  EXPECT_FALSE(restored.load_state(dir.path("missing.bin")));
  // The path is recorded although the load returned false, so it replaces slot0.bin for the next
  // start.
  EXPECT_EQ(restored.state_path(), dir.path("missing.bin"));
  restored.stop();
  restored.start();  // the recorded path names nothing now: defaults
  EXPECT_EQ(restored.list_parameters()[0]["value"], 1.0);
}

TEST_F(NativeFxHostTest, StreamsPrepareOnceAndAgainForANewFormat) {
  NativeFXHost host(gain());
  // The channels hold 0.1 and 0.2, so swapped or duplicated channels would show in the output.
  AudioBuffer<float> block(2, 256);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 256; ++i) block.at(c, i) = 0.1f * static_cast<float>(c + 1);
  auto out = host.process_stream(block, 48000);  // starts and prepares the tool
  ASSERT_EQ(out.channels(), 2u);
  ASSERT_EQ(out.frames(), 256u);
  EXPECT_FLOAT_EQ(out.at(1, 255), 0.2f);
  host.set_parameter("Gain", 0.5);
  // The first channel's 0.1 times the new gain of 0.5 gives 0.05, without a restart between the
  // blocks.
  EXPECT_FLOAT_EQ(host.process_stream(block, 48000).at(0, 0), 0.05f);
  // A file render re-prepares the tool; the next block prepares again.
  host.process(AudioBuffer<float>(1, 100, 0.5f), 44100);
  // Still 0.05: the gain set earlier survives the change to 44100 Hz mono and back.
  EXPECT_FLOAT_EQ(host.process_stream(block, 48000).at(0, 0), 0.05f);
  AudioBuffer<float> mono(1, 64, 1.0f);
  // Both the rate and the channel count change here, and 1.0 times the kept gain of 0.5 gives 0.5.
  EXPECT_FLOAT_EQ(host.process_stream(mono, 96000).at(0, 63), 0.5f);
  // More frames than the unit takes at once: the tool's refusal.
  EXPECT_THROW_MESSAGE(host.process_stream(AudioBuffer<float>(1, 600), 96000), "AudioUnitRender failed: -10874");
  // After a stop the next block starts and prepares a new tool.
  host.stop();
  // The host has no state path, so the new tool begins at the default gain of 1.0 and the earlier
  // 0.5 is gone.
  EXPECT_FLOAT_EQ(host.process_stream(mono, 96000).at(0, 0), 1.0f);
}

TEST_F(NativeFxHostTest, FakePeersTimeOutsEarlyExitsAndStrayText) {
  {
    use_fake("silent");
    NativeFXHost host(gain());
    // The start message prints its limit without decimals, so the 0.4 s given here reads as "0s"
    // below.
    host.set_timeouts_for_testing(0.4, 1.0, 1.0);
    EXPECT_THROW_MESSAGE(host.start(),
                         "the plug-in did not answer within 0s and the offline host was restarted. This plug-in cannot "
                         "run in the offline rack while another instance of the same maker is live; load it in Slot 1 "
                         "(Native) instead.");
    EXPECT_FALSE(host.alive());
    EXPECT_EQ(host.list_parameters(), Json::array());
  }
  {
    use_fake("exit-mid-reply");
    NativeFXHost host(gain());
    EXPECT_THROW_MESSAGE(host.start(), "native host exited unexpectedly");
  }
  {
    use_fake("noise");
    const std::string log = dir.path("noise.log");
    ::setenv("QM_FAKE_PEER_LOG", log.c_str(), 1);
    // The state file does not exist, so the load request must name the plug-in path and nothing
    // else, as the first logged line shows.
    NativeFXHost host(gain(), dir.path("no-such-state.bin"));
    host.start();
    EXPECT_EQ(host.plugin_name(), "Fake");
    EXPECT_TRUE(host.save_state(dir.path("s.bin")));
    host.stop();
    // The log is read only after stop, since quit is the last line the peer writes. At least three
    // lines are due: the load, the save and the quit.
    auto lines = read_lines(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(parse_json(lines[0]), Json({{"pluginPath", gain()}}));
    EXPECT_EQ(lines.back(), "{\"command\": \"quit\"}");
  }
  {
    use_fake("late-stream");
    NativeFXHost host(gain());
    // No time-outs are set on this host, so the 1.0s in the message is the client's default for a
    // stream block.
    EXPECT_THROW_MESSAGE(host.process_stream(AudioBuffer<float>(2, 1), 48000),
                         "native host did not reply to streamRender within 1.0s");
    EXPECT_FALSE(host.alive());  // a late reply can never answer the next block
  }
}

// An editor run's report, handed over from the monitor thread.
struct Report {
  // Guards the fields below, which the callback writes on another thread while the test waits.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::optional<std::string> failure, applied;
  // The callback keeps a pointer to this Report, so the Report must stay alive until the editor
  // run has reported or has been closed.
  plugins::EditorClosedCallback callback() {
    return [this](const std::optional<std::string>& f, const std::optional<std::string>& a) {
      std::lock_guard lock(m);
      failure = f;
      applied = a;
      ++calls;
      // Notifying under the lock keeps the waiting test from returning, and perhaps destroying the
      // Report, before this call is done.
      cv.notify_all();
    };
  }
  bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m);
    // The count is the condition, so a callback that came before the wait is not missed and a
    // spurious wake-up does not end it. False means the limit passed without a report.
    return cv.wait_for(lock, limit, [&] { return calls > 0; });
  }
};

TEST_F(NativeFxHostTest, EditorRunsReportTheirOutcome) {
  ::setenv("QM_TEST_AU_EDITOR_CLOSE_MS", "100", 1);
  const std::string save = dir.path("slot0.bin");
  {
    NativeFXHost host(gain());
    host.start();
    Report report;
    host.open_editor(save, report.callback());
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.failure, std::nullopt);
    EXPECT_EQ(report.applied, save);
    EXPECT_EQ(host.state_path(), save);  // loaded into the running tool
    // The run has already ended by itself, so there is nothing left to close.
    EXPECT_FALSE(host.close_editor());
  }
  {
    NativeFXHost idle(gain());  // no serve-mode tool: the path is reported, nothing loaded
    Report report;
    idle.open_editor(save, report.callback());
    ASSERT_TRUE(report.wait());
    EXPECT_EQ(report.failure, std::nullopt);
    EXPECT_EQ(report.applied, save);
    EXPECT_EQ(idle.state_path(), std::nullopt);
  }
  {
    NativeFXHost no_view(std::string(QM_TEST_FIXTURES) + "/au/QmTestDelay.component");
    Report report;
    no_view.open_editor(dir.path("delay.bin"), report.callback());
    ASSERT_TRUE(report.wait());
    // This unit's editor run ends with exit code 1; the code becomes the failure text and no path
    // is reported as applied.
    EXPECT_EQ(report.failure, "editor host exited with 1");
    EXPECT_EQ(report.applied, std::nullopt);
  }
}

TEST_F(NativeFxHostTest, AnEditorRunThatSaysOkFalseIsAFailure) {
  use_fake("edit-failure");
  NativeFXHost host(gain());
  Report report;
  host.open_editor(dir.path("slot0.bin"), report.callback());
  ASSERT_TRUE(report.wait());
  // Here the failure comes from the run's own answer, so the text differs from the exit code
  // message of the test above.
  EXPECT_EQ(report.failure, "editor reported a failure");
  EXPECT_EQ(report.applied, std::nullopt);
}

TEST_F(NativeFxHostTest, ClosingAnEditorEndsItWithoutACallback) {
  ::setenv("QM_TEST_AU_EDITOR_CLOSE_MS", "60000", 1);
  // The editor would stay open for 60 seconds, far longer than this test waits, so only
  // close_editor can end it in time.
  NativeFXHost host(gain());
  Report report;
  host.open_editor(dir.path("slot0.bin"), report.callback());
  EXPECT_THROW_MESSAGE(host.open_editor(dir.path("other.bin")), "This slot's editor window is already open.");
  EXPECT_FALSE(host.raise_editor());  // no window raising on this platform
  EXPECT_TRUE(host.close_editor());
  EXPECT_FALSE(host.close_editor());
  // Waiting out a full second catches a callback that comes late from the closed run.
  EXPECT_FALSE(report.wait(std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(dir.path("slot0.bin")));
}

}  // namespace
}  // namespace qm::test
