// The sampling preflight report: its section rules, the output folder probe
// and the test render's reading of the preflight worker's reply, with the
// stand-in worker in place of the preflight worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "api/readiness/preflight_routes.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "readiness_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::fake_command;
using testing::read_text;
using testing::Scratch;

// A baseline request that each test alters in a field or two, so a changed verdict can be traced
// to that change. The folder given need not exist yet, as the output probe creates it. The range
// 36 to 84 has the mean 60, which the test note and worker request checks rely on.
PreflightRequest healthy(const fs::path& out) {
  PreflightRequest r;
  r.path = "/plugins/Synth.vst3";
  r.sample_rate = 48000;
  r.blocksize = 256;
  r.project_name = "Strings";
  r.output_dir = out.string();
  r.range_start = 36;
  r.range_end = 84;
  r.sample_every = 3;
  r.velocity_layers = 2;
  r.round_robin = 1;
  r.sustain_seconds = 2.0;
  r.release_seconds = 1.0;
  r.one_shot = false;
  r.auto_loop_mode = "None";
  r.input_gain_db = 0.0;
  return r;
}

// Joins both fields into one string, so a single comparison checks the verdict and its wording,
// and a failed check prints the two together.
std::string status_and_message(const Json& section) {
  return section["status"].get<std::string>() + " | " + section["message"].get<std::string>();
}

// Walks the rules from the first to the last by giving facts that break several at once. The
// positional facts are selected, VST2, loaded, healthy and the load error; an unselected plugin
// that is also marked VST2 must still be reported as not selected.
TEST(PreflightSections, PluginRulesFirstOneWins) {
  struct Case {
    PluginFacts facts;
    std::string expected;
  };
  // The second row is loaded and healthy yet refused, so the format rule comes before the load and
  // health rules. An empty load error reads as "Unknown error", while a given one is quoted as it
  // is.
  const std::vector<Case> cases = {
      {{false, true, false, false, ""}, "Failed | No VST/AU plugin selected."},
      {{true, true, true, true, ""},
       "Failed | VST2 (.vst) is unsupported by this engine. Select the VST3 or AU version."},
      {{true, false, false, false, ""}, "Failed | Plugin failed to load: Unknown error"},
      {{true, false, false, true, "bad bundle"}, "Failed | Plugin failed to load: bad bundle"},
      {{true, false, true, false, ""}, "Failed | Plugin host crashed or is not running."},
      {{true, false, true, true, ""}, "Passed | Plugin is loaded and responding normally."},
  };
  for (const Case& c : cases) EXPECT_EQ(status_and_message(plugin_section(c.facts)), c.expected);
  // The details carry all four flags whatever rule decided the message: this plugin is loaded but
  // its process is not healthy, and only that flag differs from a good plugin.
  const Json details = plugin_section({true, false, true, false, ""})["details"];
  EXPECT_EQ(details,
            (Json{{"Plugin_Selected", true}, {"Plugin_Loaded", true}, {"Process_Healthy", false}, {"Is_VST2", false}}));
}

// Each row spoils one input, so the expected message names that input. The underrun limit is
// pinned from both sides: 10 is still a warning and 11 a failure.
TEST(PreflightSections, AudioEngineRulesAndLatency) {
  Scratch scratch;
  struct Case {
    std::int64_t rate;
    std::int64_t block;
    Json underruns;
    bool active;
    std::string expected;
  };
  // A block of 1024 at 48000 Hz lasts 1024 / 48000 = 21.33 ms and earns a warning, while 512 at
  // 44100 Hz lasts about 11.6 ms and passes. The message shows the latency to one decimal.
  const std::vector<Case> cases = {
      {48000, 256, 0, false, "Failed | No active audio output device found."},
      {88200, 256, 0, true, "Failed | Invalid sample rate: 88200 Hz."},
      {192000, 256, 0, true, "Failed | Invalid sample rate: 192000 Hz."},
      {48000, 64, 0, true, "Failed | Invalid buffer blocksize: 64 samples."},
      {48000, 4096, 0, true, "Failed | Invalid buffer blocksize: 4096 samples."},
      {48000, 256, 11, true, "Failed | Audio engine critical: excessive underruns (11)."},
      {48000, 256, 10, true, "Warning | Audio underruns detected (10). Consider increasing buffer size."},
      {48000, 1024, 0, true, "Warning | High buffer size (1024) results in higher latency (21.3ms)."},
      {44100, 512, 0, true, "Passed | Audio engine configured and active."},
  };
  for (const Case& c : cases) {
    PreflightRequest r = healthy(scratch.path());
    r.sample_rate = c.rate;
    r.blocksize = c.block;
    EXPECT_EQ(status_and_message(audio_engine_section(r, {c.active, "system"}, c.underruns)), c.expected);
  }
  // A valid size can still warn: 1024 keeps Buffer_Size_Valid true while Engine_Status is Warning.
  // Here the latency is kept to two decimals, 21.33, against 21.3 in the message.
  PreflightRequest r = healthy(scratch.path());
  r.blocksize = 1024;
  const Json details = audio_engine_section(r, {true, "system"}, 0)["details"];
  EXPECT_EQ(details, (Json{{"Audio_Device_Active", true},
                           {"Device_Name", "system"},
                           {"Sample_Rate_Valid", true},
                           {"Buffer_Size_Valid", true},
                           {"Underruns", 0},
                           {"Estimated_Latency_ms", 21.33},
                           {"Engine_Status", "Warning"}}));
  r.sample_rate = 0;  // no division by zero
  EXPECT_EQ(audio_engine_section(r, {true, "system"}, 0)["details"]["Estimated_Latency_ms"], 0.0);
}

// Checks the limits of the sampling settings and their order. Sustain may be 0.1 to 30 seconds and
// release 0 to 30, both ends included, so 0.09 and -0.01 fail where 0.1 and 0.0 pass.
TEST(PreflightSections, ConfigurationRulesAndBounds) {
  Scratch scratch;
  struct Case {
    // Edits the request in place, so a row states only how it departs from the healthy one.
    std::function<void(PreflightRequest&)> change;
    std::string expected;
  };
  // The row with both an ignored loop mode and a round robin of 0 must fail: a warning found on
  // the way may not hide a failure. One Shot alone passes, because the healthy request has its
  // loop mode at "None".
  const std::vector<Case> cases = {
      {[](auto& r) { r.range_start = 84, r.range_end = 36; }, "Failed | Invalid note range: 84 to 36."},
      {[](auto& r) { r.range_end = 128; }, "Failed | Invalid note range: 36 to 128."},
      {[](auto& r) { r.sample_every = 25; }, "Failed | Invalid step size: 25."},
      {[](auto& r) { r.velocity_layers = 0; }, "Failed | At least one velocity layer is required."},
      {[](auto& r) { r.round_robin = 0; }, "Failed | Round robin must be 1 or greater."},
      {[](auto& r) { r.sustain_seconds = 0.09; }, "Failed | Sustain time must be between 0.1 and 30 seconds."},
      {[](auto& r) { r.release_seconds = -0.01; }, "Failed | Release time must be between 0.0 and 30 seconds."},
      {[](auto& r) { r.one_shot = true, r.auto_loop_mode = "Auto"; },
       "Warning | Loop mode is configured, but ignored because One Shot is active."},
      {[](auto& r) { r.one_shot = true, r.auto_loop_mode = "Auto", r.round_robin = 0; },
       "Failed | Round robin must be 1 or greater."},
      {[](auto& r) { r.one_shot = true; }, "Passed | Sampling configurations validated successfully."},
      {[](auto& r) { r.sustain_seconds = 0.1, r.release_seconds = 0.0; },
       "Passed | Sampling configurations validated successfully."},
      {[](auto& r) { r.sustain_seconds = 30.0, r.release_seconds = 30.0; },
       "Passed | Sampling configurations validated successfully."},
  };
  for (const Case& c : cases) {
    // A fresh request for each row keeps the edits of one case from leaking into the next.
    PreflightRequest r = healthy(scratch.path());
    c.change(r);
    EXPECT_EQ(status_and_message(config_section(r)), c.expected);
  }
}

// The folder is good in each of the named cases, so the failure can come only from the name. A
// name of spaces counts as empty.
TEST(PreflightSections, TheProjectNameIsJudgedBeforeTheFolder) {
  Scratch scratch;
  for (const char* name : {"a:b", "   ", "x/y", "q?"}) {
    PreflightRequest r = healthy(scratch.path() / "out");
    r.project_name = name;
    const OutputFacts facts = probe_output_folder(r);
    // A bad name does not stop the folder from being probed; the facts still say it is writable,
    // and it is the section that puts the name first.
    EXPECT_TRUE(facts.writable) << name;
    EXPECT_EQ(status_and_message(output_section(facts)),
              "Failed | Project name is empty or contains illegal characters.")
        << name;
  }
  // With a valid name the folder rule gets its turn. A path of spaces is treated as none given,
  // rather than as a folder named by spaces.
  PreflightRequest r = healthy(scratch.path());
  r.output_dir = "  ";
  EXPECT_EQ(status_and_message(output_section(probe_output_folder(r))), "Failed | Output directory is not specified.");
}

// Two levels of the path are missing, so the probe has to create the parents as well as the folder
// itself.
TEST(PreflightOutputProbe, AMissingFolderIsCreatedWithSamplesAndNoProbeIsLeft) {
  Scratch scratch;
  const fs::path out = scratch.path() / "new" / "deeper";
  PreflightRequest r = healthy(out);
  // The padding must be trimmed before the path is used; otherwise the folder would be made under
  // another name and the checks on the plain path below would fail.
  r.output_dir = "  " + out.string() + " ";
  const OutputFacts facts = probe_output_folder(r);
  EXPECT_TRUE(facts.exists && facts.writable && facts.samples_creatable && facts.project_name_valid);
  EXPECT_EQ(status_and_message(output_section(facts)), "Passed | Output folder structure is verified and writable.");
  EXPECT_TRUE(fs::is_directory(out / "Samples"));
  // Lists what the probe left behind. Samples must be the only entry, so the file written to test
  // the folder has to be gone by the time the facts are returned.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Samples"});
}

// A link already holds the probe's own file name and points at a file worth keeping. Writing
// through it would overwrite that file, and cleaning up by name would delete the link, so the
// probe must do neither and still find the folder writable.
TEST(PreflightOutputProbe, APlantedLinkIsNeverFollowedNorRemoved) {
  Scratch scratch;
  const fs::path out = scratch.path() / "out";
  fs::create_directories(out);
  const fs::path target = scratch.path() / "precious.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the probe runs.
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, out / PREFLIGHT_PROBE_NAME);
  const OutputFacts facts = probe_output_folder(healthy(out));
  EXPECT_TRUE(facts.writable);
  EXPECT_EQ(read_text(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(out / PREFLIGHT_PROBE_NAME));
  // Nothing may stay behind under the name with "_2" added either, so a probe that had to avoid
  // the taken name still has to clean up.
  EXPECT_FALSE(fs::exists(out / (std::string(PREFLIGHT_PROBE_NAME) + "_2")));
}

// Separates two failures: a path that cannot become a folder, and a folder that exists but takes
// no files. A plain file at the path counts as a folder that does not exist, though something is
// there.
TEST(PreflightOutputProbe, AFileInPlaceOfTheFolderLeavesItNotCreatable) {
  Scratch scratch;
  const fs::path file = scratch.path() / "file";
  std::ofstream(file) << "x";
  const OutputFacts facts = probe_output_folder(healthy(file));
  EXPECT_FALSE(facts.exists);
  EXPECT_EQ(status_and_message(output_section(facts)),
            "Failed | Output directory does not exist and cannot be created.");
  const fs::path locked = scratch.path() / "locked";
  fs::create_directories(locked);
  // Read and search rights stay, so the folder can still be seen and entered; only creating
  // entries in it is denied.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(locked.c_str(), W_OK) != 0) {  // not when the tests run as root
    EXPECT_EQ(status_and_message(output_section(probe_output_folder(healthy(locked)))),
              "Failed | Output directory is not writable.");
  }
  // Entries of a directory cannot be removed without write permission on it, so the owner's rights
  // are put back. A failed EXPECT above does not end the test, so this still runs.
  fs::permissions(locked, fs::perms::owner_all);
}

// The verdict is the worst status among the sections. The section names differ from check to
// check, so the result rests on the statuses, and one failure outweighs a warning beside it.
TEST(PreflightVerdict, FailedBeatsWarningBeatsPassed) {
  const Json passed{{"status", "Passed"}}, warned{{"status", "Warning"}}, failed{{"status", "Failed"}};
  EXPECT_EQ(preflight_verdict(Json{{"a", passed}, {"b", passed}}), "Ready to Sample");
  EXPECT_EQ(preflight_verdict(Json{{"a", passed}, {"config", warned}}), "Ready with Warnings");
  EXPECT_EQ(preflight_verdict(Json{{"a", warned}, {"export", failed}}), "Not Ready");
}

// 36 and 85 have the mean 60.5 and give 60. The negative range tells cutting from rounding down:
// -3 and 0 have the mean -1.5, which becomes -1 and not -2.
TEST(PreflightTestNote, TheMeanCutTowardZero) {
  Scratch scratch;
  PreflightRequest r = healthy(scratch.path());
  EXPECT_EQ(preflight_test_note(r), 60);
  r.range_end = 85;
  EXPECT_EQ(preflight_test_note(r), 60);
  r.range_start = -3, r.range_end = 0;
  EXPECT_EQ(preflight_test_note(r), -1);
}

// ---------------------------------------------------------------------------
// The test render

class PreflightRender : public ::testing::Test {
 protected:
  RenderSections run(std::vector<std::string> args, PreflightRequest request = {}, double timeout_s = 20.0) {
    if (request.path.empty()) request = healthy(scratch_.path());
    PreflightRenderOptions options;
    options.command = fake_command(std::move(args));
    options.timeout_s = timeout_s;
    // Differs on purpose from the 48000 of the healthy request, so the worker request shows which
    // of the two rates is sent.
    options.sample_rate = 44100;
    options.term_grace_s = 0.3;
    // Reads the member when it is called, so a test can change state_ between two runs and the
    // next run sees the new value.
    options.capture_state = [this] { return state_; };
    RenderSections sections = render_sections_not_run(request.input_gain_db);
    run_preflight_test_render(request, range_facts(request), sections, options);
    return sections;
  }
  // Builds the reply of a worker that succeeded. Amplitude and decibels are given separately and
  // are not checked against each other, so a caller has to pass a pair that fits.
  static std::string passed(double amplitude, double db, bool metadata_read = true) {
    Json details{{"peak_amplitude", amplitude},    {"peak_db", db},
                 {"metadata_write_success", true}, {"temp_file_written", true},
                 {"temp_file_deleted", true},      {"temp_wav_path", "/x.wav"}};
    // When the read back is not wanted the key is left out rather than set to false, so the reader
    // has to take a missing flag as not read.
    if (metadata_read) details["metadata_read_success"] = true;
    return to_json_text(Json{{"status", "Passed"}, {"message", "done"}, {"details", details}}, JsonStyle::Protocol);
  }
  Scratch scratch_;
  Json state_ = Json{{"raw_state", "c3RhdGU="}, {"state_size", 5}};
};

// Compares the whole record the worker gets on its standard input, so an extra or missing key
// fails too. The folder arrives trimmed and with its "~" expanded, the note is the mean 60, and
// the rate is the one from the options.
TEST_F(PreflightRender, TheWorkerRequest) {
  const fs::path got = scratch_.path() / "stdin";
  PreflightRequest r = healthy(scratch_.path());
  r.output_dir = "  ~/Samples Out ";
  r.input_gain_db = -6.0;
  run({"--stdin-to", got.string(), "--out", passed(0.5, -6.0)}, r);
  const Json sent = parse_json(read_text(got));
  EXPECT_EQ(sent, (Json{{"plugin_path", "/plugins/Synth.vst3"},
                        {"output_dir", expand_user("~/Samples Out")},
                        {"sample_rate", 44100},
                        {"input_gain_db", -6.0},
                        {"test_note", 60},
                        {"plugin_state", "c3RhdGU="}}));

  // A capture that answers with an error, or with nothing, does not stop the render: the worker is
  // still started and gets null as its plugin state.
  for (Json state : {Json{{"error", "Plugin host not running or not ready"}}, Json::object()}) {
    state_ = state;
    run({"--stdin-to", got.string(), "--out", passed(0.5, -6.0)});
    EXPECT_EQ(parse_json(read_text(got))["plugin_state"], nullptr);
  }
}

// One peak is judged separately by each section, so a row can pass in one and fail in another. At
// 0.0 dB the test and levels sections fail for clipping, while the MIDI section passes because a
// signal arrived.
TEST_F(PreflightRender, PassedRepliesFillTheFourSectionsByLevel) {
  struct Case {
    double amplitude;
    double db;
    std::string test, levels, midi;
  };
  // The levels limits themselves pass: -1.0 and -36.0 dB are fine, -0.5 is too hot and -50.0 too
  // low. A low signal is not yet silence: amplitude 0.003 passes the test render and 0.0001 fails
  // it.
  const std::vector<Case> cases = {
      {1.0, 0.0, "Failed | Test render clipped! Peak amplitude 1.00 >= 1.0.",
       "Failed | Signal is clipping! Peak level is 0.0 dB (>= 0 dB).",
       "Passed | MIDI triggered successfully. Peak: 0.0 dB."},
      {0.94, -0.5, "Passed | 1-Note offline sample generated, verified, and cleaned up.",
       "Warning | Peak level is -0.5 dB (> -1 dB). Warning: too close to clipping.",
       "Passed | MIDI triggered successfully. Peak: -0.5 dB."},
      {0.5, -1.0, "Passed | 1-Note offline sample generated, verified, and cleaned up.",
       "Passed | Gain level check passed (Peak: -1.0 dB).", "Passed | MIDI triggered successfully. Peak: -1.0 dB."},
      {0.003, -50.0, "Passed | 1-Note offline sample generated, verified, and cleaned up.",
       "Warning | Peak level is -50.0 dB (< -36 dB). Warning: signal too low.",
       "Passed | MIDI triggered successfully. Peak: -50.0 dB."},
      {0.01, -36.0, "Passed | 1-Note offline sample generated, verified, and cleaned up.",
       "Passed | Gain level check passed (Peak: -36.0 dB).", "Passed | MIDI triggered successfully. Peak: -36.0 dB."},
      {0.0001, -80.0, "Failed | Test render produced silence. Check plugin parameters.",
       "Warning | Peak level is -80.0 dB (< -36 dB). Warning: signal too low.",
       "Failed | MIDI triggered successfully, but peak meter received no signal."},
      {0.0, -90.0, "Failed | Test render produced silence. Check plugin parameters.",
       "Warning | Peak level is -90.0 dB (< -36 dB). Warning: signal too low.",
       "Failed | MIDI triggered successfully, but peak meter received no signal."},
  };
  for (const Case& c : cases) {
    const RenderSections s = run({"--out", passed(c.amplitude, c.db)});
    EXPECT_EQ(status_and_message(s.test_sampling), c.test) << c.db;
    EXPECT_EQ(status_and_message(s.levels), c.levels) << c.db;
    EXPECT_EQ(status_and_message(s.midi_preview), c.midi) << c.db;
    EXPECT_EQ(status_and_message(s.export_checks), "Passed | SFZ region format and RIFF WAV metadata verified.");
    EXPECT_EQ(s.test_sampling["details"]["No_Clipping"], c.amplitude < 1.0);
    EXPECT_EQ(s.levels["details"]["No_Clipping"], c.amplitude < 1.0);
  }
  // The peak of -50.04 dB is reported as -50.0, rounded to one decimal. Signal_Too_Low and
  // Not_Silent are both true here, as they are separate judgements.
  const RenderSections low = run({"--out", passed(0.003, -50.04)});
  EXPECT_EQ(low.levels["details"], (Json{{"Input_Gain_Valid", true},
                                         {"Peak_Level_Detected_dB", -50.0},
                                         {"No_Clipping", true},
                                         {"Signal_Too_Low", true}}));
  EXPECT_EQ(low.test_sampling["details"], (Json{{"WAV_Written", true},
                                                {"WAV_Read_Back", true},
                                                {"Not_Silent", true},
                                                {"No_Clipping", true},
                                                {"Temp_File_Deleted", true}}));
}

// The reply lacks only the read back flag and still says the metadata was written. That makes the
// export section a warning instead of a failure.
TEST_F(PreflightRender, ExportFollowsTheMetadataAndTheRange) {
  PreflightRequest r = healthy(scratch_.path());
  r.range_start = 84, r.range_end = 36;  // a bad range does not gate the render
  const RenderSections s = run({"--out", passed(0.5, -6.0, /*metadata_read=*/false)}, r);
  EXPECT_EQ(status_and_message(s.export_checks),
            "Warning | RIFF WAV metadata embedding not supported, SFZ mapping will still compile.");
  // WAV_Metadata_Supported stays true while Region_Metadata_Valid turns false, so the two follow
  // different flags of the reply.
  EXPECT_EQ(s.export_checks["details"], (Json{{"SFZ_Generatable", true},
                                              {"Region_Metadata_Valid", false},
                                              {"Paths_Valid", true},
                                              {"WAV_Metadata_Supported", true}}));
  EXPECT_EQ(s.test_sampling["details"]["WAV_Read_Back"], false);
}

// A failed render must explain itself in the test section and leave the other three at their
// starting text, so no section shows a result that was never measured.
TEST_F(PreflightRender, FailuresChangeOnlyTheTestSection) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // A message in the reply is preferred to the exit code, then standard error is quoted with its
  // line breaks and indent kept, then a fixed note stands in. A reply without a message shows
  // "None", even on exit code 0.
  const std::vector<Case> cases = {
      {"exit 1 with a message",
       {"--out", "{\"status\": \"Failed\", \"message\": \"Plugin path does not exist: /x.vst3\"}", "--exit", "1"},
       "Preflight worker failed: Plugin path does not exist: /x.vst3"},
      {"exit 1 with standard error only",
       {"--err", "Traceback", "--err", "  boom", "--exit", "1"},
       "Preflight worker exited with code 1. Traceback\n  boom"},
      {"exit 1 with nothing",
       {"--exit", "1"},
       "Preflight worker exited with code 1. (no output \xE2\x80\x94 possible import error or crash before handler)"},
      {"exit 0 but not passed", {"--out", "{\"status\": \"Failed\"}"}, "Preflight worker failed: None"},
      {"a details record that is no object",
       {"--out", "{\"status\": \"Passed\", \"details\": [1]}"},
       "Failed to parse preflight worker output: 'details' is not an object: [1]"},
  };
  for (const Case& c : cases) {
    const RenderSections s = run(c.args);
    EXPECT_EQ(status_and_message(s.test_sampling), "Failed | " + c.message) << c.name;
    EXPECT_EQ(s.test_sampling["details"]["WAV_Written"], false) << c.name;
    EXPECT_EQ(status_and_message(s.levels), "Failed | Levels analysis did not run.") << c.name;
    EXPECT_EQ(status_and_message(s.midi_preview), "Failed | MIDI trigger checks did not run.") << c.name;
    EXPECT_EQ(status_and_message(s.export_checks), "Failed | Export generator checks did not run.") << c.name;
  }
  // A second non-blank line breaks the one-document reply.
  const RenderSections two = run({"--out", passed(0.5, -6.0), "--out", "extra"});
  // rfind with position 0 tests for a prefix. Only the fixed start is compared, so the parser's
  // own wording may change.
  EXPECT_EQ(two.test_sampling["message"].get<std::string>().rfind("Failed to parse preflight worker output: ", 0), 0u);
  // The status says Passed but the peak is text. The bad value must be caught before any section
  // is written, or the levels would no longer say that they did not run.
  const RenderSections bad_peak = run({"--out", "{\"status\": \"Passed\", \"details\": {\"peak_db\": \"loud\"}}"});
  EXPECT_EQ(bad_peak.test_sampling["message"].get<std::string>().rfind("Failed to parse preflight worker output: ", 0),
            0u);
  EXPECT_EQ(status_and_message(bad_peak.levels), "Failed | Levels analysis did not run.");
}

// The limit of 1 second replaces the default of 20 to keep the test short, and it appears in the
// message without decimals.
TEST_F(PreflightRender, AHangingRenderIsStoppedWithTheTimeOutMessage) {
  const fs::path term = scratch_.path() / "term";
  const RenderSections s = run({"--term-file", term.string(), "--hang"}, {}, 1.0);
  EXPECT_EQ(status_and_message(s.test_sampling),
            "Failed | Plugin test render timed out (took > 1s). This indicates a stuck or freezing VST.");
  // The worker wrote this itself on being told to end, so it got a signal it could handle; a kill
  // would have left it no chance to write.
  EXPECT_EQ(read_text(term), "TERM");
}

TEST_F(PreflightRender, AWorkerThatCannotStartIsReported) {
  PreflightRenderOptions options;
  options.command = {(scratch_.path() / "missing-worker").string()};
  options.capture_state = [] { return Json(); };
  options.sample_rate = 48000;
  const PreflightRequest r = healthy(scratch_.path());
  RenderSections s = render_sections_not_run(0.0);
  run_preflight_test_render(r, range_facts(r), s, options);
  // The failure has to come back as a message in the section rather than as an exception. Only the
  // prefix is compared, since the reason after it can vary.
  EXPECT_EQ(s.test_sampling["message"].get<std::string>().rfind("Failed to run preflight worker: ", 0), 0u);
}

}  // namespace
}  // namespace qm::api
