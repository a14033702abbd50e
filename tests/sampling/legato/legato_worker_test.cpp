// The legato worker: its payload reading and lines over a stand-in run, and
// the real process on the test instrument bundle.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/legato/legato_worker.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;

// What one worker call left behind. A status of -1 means that the worker has not returned, and
// empty params mean that the run was never called.
struct Outcome {
  int status = -1;
  std::vector<Json> lines;
  std::optional<SampleLegatoParams> params;
};

// The worker over `input` with a run that records its parameters and
// reports one take.
Outcome in_process(const std::string& input) {
  Outcome o;
  // Both services write into the local outcome by reference, which holds because the worker is
  // called and returns within this function.
  LegatoWorkerServices services;
  services.emit = [&o](const Json& line) { o.lines.push_back(line); };
  services.run = [&o](SampleLegatoParams p) {
    // An empty std::function throws when called, so the callback is tested first. The take is
    // reported before the run returns, which puts its progress line ahead of the closing line.
    if (p.progress_callback) p.progress_callback(0, 1, "C4_to_D4", 127, -6.5);
    o.params = p;
    LegatoRunResult r;
    r.sfz_path = (p.output_dir / "X_legato_up.sfz").string();
    r.regions = {Json{{"id", "legato_up_62_127_rr1"}}};
    return r;
  };
  std::istringstream in(input);
  o.status = run_legato_worker(in, services);
  return o;
}

// The braces are left out so that a test can append further fields before it closes the object.
const std::string REQUIRED = R"("path": "/p/S.vst3", "output_dir": "/tmp/out", "project_name": "X")";

// Input that does not parse as JSON ends with status 2, while a payload that parses but is refused
// ends with 1. The array is valid JSON and so belongs to the second kind. In each case the one
// line is the error, and the run is never reached.
TEST(LegatoWorkerProtocol, RefusalsTable) {
  const struct {
    std::string input;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"", 2, "Invalid legato payload: "},
      {"{\"path\": ", 2, "Invalid legato payload: "},
      {"[1, 2]", 1, "TypeError: "},
      {R"({"path": "", "output_dir": "/tmp/out", "project_name": "X"})", 1,
       "ValueError: Missing required fields: path, output_dir, or project_name"},
      {"{" + REQUIRED + R"(, "source_velocity": null})", 1, "ValueError: source_velocity"},
      {"{" + REQUIRED + R"(, "pre_trigger_ms": "90.5"})", 1, "ValueError: pre_trigger_ms"},
      {"{" + REQUIRED + R"(, "sustain_time": "long"})", 1, "ValueError: sustain_time"},
  };
  for (const auto& c : cases) {
    const Outcome o = in_process(c.input);
    EXPECT_EQ(o.status, c.status) << c.input;
    ASSERT_EQ(o.lines.size(), 1u) << c.input;
    EXPECT_EQ(o.lines[0]["type"], "error") << c.input;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(o.lines[0]["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << o.lines[0].dump();
    EXPECT_FALSE(o.params.has_value()) << c.input;
  }
}

TEST(LegatoWorkerProtocol, DefaultsAndConversions) {
  Outcome o = in_process("{" + REQUIRED + "}");
  ASSERT_EQ(o.status, 0);
  ASSERT_TRUE(o.params.has_value());
  const SampleLegatoParams& d = *o.params;
  EXPECT_EQ(d.direction, "up");
  EXPECT_EQ(d.pairs, Json::array());
  EXPECT_EQ(d.velocities, Json::array({127}));
  EXPECT_EQ(d.pre_trigger_ms, 80);  // not the run's own 200
  EXPECT_EQ(d.sustain_time, 3.0);
  EXPECT_EQ(d.release_time, 1.5);
  EXPECT_EQ(d.sample_rate, 48000);
  // Absent, they are the run's own defaults.
  EXPECT_TRUE(d.midi.midi_channel.get() == 0 && d.midi.pre_roll_ms.get() == 200.0 && d.midi.tempo == 0.0 &&
              d.midi.keyswitch_velocity.get() == 100);

  // The outcome is reused, so the reference d from above now shows the second run's values as
  // well; checks of the defaults have to stay before this line.
  o = in_process("{" + REQUIRED +
                 R"(, "pre_trigger_ms": 80.9, "overlap_ms": "90", "bit_depth": 16, "velocities": [], "pairs": null,
                     "trim_silence": null, "add_release": "yes", "sample_rate": " 44100 ", "round_robins": true,
                     "direction": "down", "plugin_state": "c3RhdGU="})");
  ASSERT_EQ(o.status, 0) << o.lines.back().dump();
  const SampleLegatoParams& p = *o.params;
  // A fractional number is cut, not rounded: 80.9 gives 80. Whole numbers may also come as text,
  // with spaces around them, as in " 44100 ", but the text "90.5" is refused in the table above.
  EXPECT_EQ(p.pre_trigger_ms, 80);
  EXPECT_EQ(p.overlap_ms, 90);
  EXPECT_EQ(p.bit_depth, "16");
  // An empty velocity list counts as absent and gets the default 127, just as null pairs become an
  // empty list.
  EXPECT_EQ(p.velocities, Json::array({127}));
  EXPECT_EQ(p.pairs, Json::array());
  // Null reads as false and the non-empty text "yes" as true; further down, true as a round-robin
  // count gives 1.
  EXPECT_FALSE(p.trim_silence);
  EXPECT_TRUE(p.add_release);
  EXPECT_EQ(p.sample_rate, 44100);
  EXPECT_EQ(p.round_robins, 1);
  EXPECT_EQ(p.direction, "down");
  // The state reaches the run as the same text that the payload held.
  EXPECT_EQ(p.plugin_state, std::optional<std::string>("c3RhdGU="));
  // The run's loader and its project files are its own.
  EXPECT_EQ(p.plugin, nullptr);
  EXPECT_TRUE(p.write_project_files);
}

TEST(LegatoWorkerProtocol, ProgressThenCompleteWithTheRunsRegions) {
  const Outcome o = in_process("{" + REQUIRED + "}");
  ASSERT_EQ(o.lines.size(), 2u);
  EXPECT_EQ(o.lines[0], (Json{{"type", "progress"},
                              {"current", 0},
                              {"total", 1},
                              {"note_name", "C4_to_D4"},
                              {"velocity", 127},
                              {"peak_db", -6.5}}));
  // The keys are compared in order, and there is no "warnings" key when the run has nothing to
  // warn of. "samples" repeats the regions under a second name.
  const Json& done = o.lines[1];
  std::vector<std::string> keys;
  for (auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "sfz_path", "success", "regions", "samples", "failed_jobs", "partial"}));
  EXPECT_EQ(done["sfz_path"], "/tmp/out/X_legato_up.sfz");
  EXPECT_EQ(done["regions"], Json::array({Json{{"id", "legato_up_62_127_rr1"}}}));
  EXPECT_EQ(done["samples"], done["regions"]);
  EXPECT_EQ(done["failed_jobs"], Json::array());
  EXPECT_EQ(done["partial"], false);
}

// A run that wrote some takes and not others is complete and partial, and
// names each take it did not write with its reason.
TEST(LegatoWorkerProtocol, TheTakesARunDidNotWriteAreNamed) {
  std::vector<Json> lines;
  LegatoWorkerServices services;
  services.emit = [&lines](const Json& line) { lines.push_back(line); };
  const Json lost{{"label", "C4_to_D#4"}, {"velocity", 127}, {"error", "the plug-in hung on this take"}};
  // This run makes no progress calls, so the closing line is the only one and can be read at index
  // 0.
  services.run = [&lost](SampleLegatoParams p) {
    LegatoRunResult r;
    r.sfz_path = (p.output_dir / "X_legato_up.sfz").string();
    r.regions = {Json{{"id", "legato_up_62_127_rr1"}}};
    r.failed_jobs = {lost};
    return r;
  };
  std::istringstream in("{" + REQUIRED + "}");
  // A partial run still ends with status 0; a caller learns of the lost take only from the closing
  // line.
  ASSERT_EQ(run_legato_worker(in, services), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["type"], "complete");
  EXPECT_EQ(lines[0]["partial"], true);
  EXPECT_EQ(lines[0]["failed_jobs"], Json::array({lost}));
}

// What a take's file holds that it should not is named with the run as well
// as with its take, before the run's own warnings.
TEST(LegatoWorkerProtocol, TheTakesWarningsAreTheRunsToo) {
  std::vector<Json> lines;
  LegatoWorkerServices services;
  services.emit = [&lines](const Json& line) { lines.push_back(line); };
  const std::string dc = "LegUp_D4_v-127.wav: 49 sample(s) held at full scale (DC)";
  services.run = [&dc](SampleLegatoParams p) {
    LegatoRunResult r;
    r.sfz_path = (p.output_dir / "X_legato_up.sfz").string();
    // The first region has no "warnings" key at all, so the worker must cope with regions that
    // lack it while it gathers the others' texts.
    r.regions = {Json{{"id", "legato_up_61_127_rr1"}}, Json{{"id", "legato_up_62_127_rr1"}, {"warnings", {dc}}}};
    r.sidecar_error = "disk full";
    return r;
  };
  std::istringstream in("{" + REQUIRED + "}");
  ASSERT_EQ(run_legato_worker(in, services), 0);
  ASSERT_EQ(lines.size(), 1u);
  // The take's text comes first and unchanged, then the sidecar error behind its fixed prefix.
  EXPECT_EQ(lines[0]["warnings"], Json::array({dc, "Failed to write metadata JSON: disk full"}));
  EXPECT_EQ(lines[0]["regions"][1]["warnings"], Json::array({dc}));
}

// ---- The real process ------------------------------------------------------------

struct ProcessRun {
  int status = -1;
  std::vector<Json> lines;
};

// Starts the backend as a legato worker, hands it one line of input and collects the JSON lines it
// sends until it exits.
ProcessRun run_process(const std::string& input) {
  ProcessRun out;
  std::mutex mu;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "legato", "--qm-runtime=legato-test"};
  spec.env = environment_map();
  // The child gets a copy of this process's environment with one variable replaced, so the tests'
  // own environment stays as it was.
  spec.env["BRANNOCK_STATE_SETTLE_MS"] = "0";
  spec.log_tag = "LEGATO WORKER TEST";
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [&](const Json& line) {
    // The lock lets messages be added from another thread than the one that waits below; the final
    // lock covers the handover of the result.
    std::lock_guard lock(mu);
    out.lines.push_back(line);
  };
  WorkerProcess proc(std::move(spec));
  // For empty input not even a line break is sent, so the worker meets the end of its input at
  // once.
  if (!input.empty()) proc.send_line(input);
  // Closing comes after sending, and tells the worker that the payload is complete.
  proc.close_stdin();
  out.status = *proc.wait(std::chrono::minutes(3));
  std::lock_guard lock(mu);
  return out;
}

// Gives each test a directory of its own under a random name, so that tests running side by side
// do not mix their files, and removes it with its contents afterwards.
class LegatoWorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("qm_legato_worker_" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Two pairs at two velocities make four takes. Both directions use the same rising pairs, so D4
  // is the first target either way. The pre-trigger and the round robins are left out, which lets
  // the worker's defaults show in the files.
  Json payload(const std::string& direction) const {
    return Json{{"path", QM_TEST_SYNTH_BUNDLE},
                {"output_dir", dir.string()},
                {"project_name", "Lead"},
                {"direction", direction},
                {"pairs", {{{"source", 60}, {"target", 62}}, {{"source", 62}, {"target", 64}}}},
                {"velocities", {64, 127}},
                {"sustain_time", 0.4},
                {"release_time", 0.2}};
  }
  fs::path dir;
};

// Both directions write into the same directory, and the direction in each file name keeps the
// second run from overwriting the first.
TEST_F(LegatoWorkerProcess, BothDirectionsOnTheTestSynth) {
  for (const std::string direction : {"up", "down"}) {
    const ProcessRun run = run_process(to_json_text(payload(direction), JsonStyle::Protocol));
    ASSERT_EQ(run.status, 0) << direction;
    // Four takes give four progress lines, then come one progress line for the end and the closing
    // line: 4 + 1 + 1 = 6.
    ASSERT_EQ(run.lines.size(), 6u) << direction;
    for (std::int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(run.lines[i]["type"], "progress");
      EXPECT_EQ(run.lines[i]["current"], i);
      EXPECT_EQ(run.lines[i]["total"], 4);
    }
    EXPECT_EQ(run.lines[4], (Json{{"type", "progress"},
                                  {"current", 4},
                                  {"total", 4},
                                  {"note_name", "Complete"},
                                  {"velocity", 0},
                                  {"peak_db", 0.0}}));
    const Json& done = run.lines[5];
    ASSERT_EQ(done["type"], "complete") << done.dump();
    EXPECT_EQ(done["success"], true);
    EXPECT_EQ(done["regions"], done["samples"]);
    ASSERT_EQ(done["regions"].size(), 4u);
    const std::string prefix = direction == "up" ? "LegUp" : "LegDwn";
    for (const Json& r : done["regions"]) {
      EXPECT_EQ(r["fileName"].get<std::string>().rfind(prefix, 0), 0u);
      EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>()));
    }
    const fs::path sfz = dir / ("Lead_legato_" + direction + ".sfz");
    EXPECT_EQ(done["sfz_path"], sfz.string());
    const std::string sfz_text = read_file(sfz);
    // Only the head of the file is compared, up to the first sample. With a single round robin the
    // sample name carries no "_rr1" ending.
    EXPECT_EQ(sfz_text.rfind(
                  "// SFZ Legato " + std::string(direction == "up" ? "Up" : "Down") +
                      ": Lead\n// Generated by Brannock\n\n<group>\n  ampeg_release=0.1\n\n<region> sample=Samples/" +
                      prefix + "_D4_v-64.wav",
                  0),
              0u)
        << sfz_text;
    const std::string sidecar_text = read_file(dir / ("autosampler_legato_" + direction + ".json"));
    EXPECT_NE(sidecar_text.back(), '\n');
    const Json sidecar = parse_json(sidecar_text);
    std::vector<std::string> keys;
    for (auto& [k, v] : sidecar.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"project_name", "legato_direction", "regions", "config"}));
    // Writing the parsed text again must give the same bytes, which pins the indentation, key
    // order and number format of the file.
    EXPECT_EQ(sidecar_text, to_json_text(sidecar, JsonStyle::File));
    // The payload names no pre-trigger, so the 80 shows that the worker's default reached the run
    // and its record.
    EXPECT_EQ(sidecar["config"]["pre_trigger_ms"], 80);
  }
}

TEST_F(LegatoWorkerProcess, SidecarThatCannotBeWrittenIsAWarning) {
  // A directory in the sidecar's place makes the write fail whatever rights the user has, while
  // the takes and the SFZ file can still be written.
  fs::create_directories(dir / "autosampler_legato_up.json");
  const ProcessRun run = run_process(to_json_text(payload("up"), JsonStyle::Protocol));
  ASSERT_EQ(run.status, 0);
  const Json& done = run.lines.back();
  ASSERT_EQ(done["type"], "complete") << done.dump();
  EXPECT_EQ(done["regions"].size(), 4u);
  ASSERT_EQ(done["warnings"].size(), 1u);
  // The reason after the prefix comes from the failed write and is not compared.
  EXPECT_EQ(done["warnings"][0].get<std::string>().rfind("Failed to write metadata JSON: ", 0), 0u);
}

TEST_F(LegatoWorkerProcess, EmptyInputAndAFailedRun) {
  ProcessRun run = run_process("");
  EXPECT_EQ(run.status, 2);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0]["error"].get<std::string>().rfind("Invalid legato payload: ", 0), 0u);

  Json bad = payload("up");
  // The path is not empty, so the payload passes the check for required fields and the failure
  // comes later, with status 1 instead of 2.
  bad["path"] = (dir / "Missing.vst3").string();
  run = run_process(to_json_text(bad, JsonStyle::Protocol));
  EXPECT_EQ(run.status, 1);
  // Reading the last line of an empty list is undefined, so the test stops here if nothing
  // arrived. Only the last line has to be the error.
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back()["type"], "error");
}

}  // namespace
}  // namespace qm::sampling
