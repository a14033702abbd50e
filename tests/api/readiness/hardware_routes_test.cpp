// The hardware one-shot routes and the hardware sampling plan, with the
// stand-in worker in place of the hardware capture worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/readiness/hardware_plan.hpp"
#include "api/readiness/hardware_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "readiness_support.hpp"

namespace qm::api {
namespace {

using testing::fake_command;
using testing::read_text;
using testing::Scratch;

// Gives the keys in the order the record holds them. The tests compare this list with fixed,
// unsorted lists, so they pin the order of the fields as well as their presence; moving a field in
// a model or a plan fails them.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// The 27 hardware options in the order they are sent. A panic request and the plan's "hardware"
// record must hold exactly these; a test note adds five fields after them and a preflight
// configuration nine. A new option therefore belongs here once, at its place in the order.
const std::vector<std::string> kOptionKeys = {"midi_port_name",
                                              "midi_port_index",
                                              "midi_channel",
                                              "input_device_name",
                                              "input_device_index",
                                              "input_device_hostapi",
                                              "input_channels",
                                              "pre_roll_ms",
                                              "lead_in_ms",
                                              "note_gap_ms",
                                              "adaptive_decay",
                                              "max_gap_ms",
                                              "measured_latency_ms",
                                              "onset_margin_db",
                                              "onset_search_ms",
                                              "silence_between_notes",
                                              "all_notes_off_between",
                                              "reset_pedals_on_start",
                                              "reset_pitch_bend_on_start",
                                              "reset_all_controllers_on_start",
                                              "program_change",
                                              "bank_msb",
                                              "bank_lsb",
                                              "patch_settle_ms",
                                              "abort_on_silence",
                                              "silence_abort_first_n",
                                              "stop_on_clip"};

HardwareRunOptions fake(std::vector<std::string> args) {
  HardwareRunOptions o;
  o.command = fake_command(std::move(args));
  o.term_grace_s = 0.5;
  return o;
}

// ---------------------------------------------------------------------------
// The runner

TEST(HardwareRunner, TheLastJsonLineAnswersWhateverTheExitStatus) {
  // One scripted worker and the answer the runner must make of it. The name is printed when the
  // comparison fails, since the cases share one assertion.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Json expected;
  };
  // The cases fix an order of preference. The last line that is a JSON object wins, even with exit
  // status 1; "done." is not JSON and 42 is JSON but no object, so both are passed over for the
  // object before them. Without such a line the error text is what came on standard error, and
  // with nothing there either, a sentence naming the exit code.
  const std::vector<Case> cases = {
      {"logs, then the answer",
       {"--out", "{\"log\": \"opening\"}", "--out", "{\"log\": \"playing\"}", "--out", "{\"success\": true}"},
       Json{{"success", true}}},
      {"the answer, then a stray text line", {"--out", "{\"ok\": true}", "--out", "done."}, Json{{"ok", true}}},
      {"an answer with a failure status",
       {"--out", "{\"success\": false, \"error\": \"x\"}", "--exit", "1"},
       Json{{"success", false}, {"error", "x"}}},
      {"a bare number is no answer", {"--out", "{\"ok\": false}", "--out", "42"}, Json{{"ok", false}}},
      {"nothing, status 3", {"--exit", "3"}, Json{{"error", "Hardware worker exited with code 3."}}},
      {"a line on standard error, status 1",
       {"--err", "MIDI output port 'x' not found", "--exit", "1"},
       Json{{"error", "MIDI output port 'x' not found"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_hardware_worker("test-note", Json::object(), 10.0, fake(c.args)), c.expected) << c.name;
  }
}

// Two different cuts of the same output are checked: the answer keeps whole lines, the last six of
// twelve, while the echo in the log keeps the last 800 characters, wherever that falls.
TEST(HardwareRunner, StandardErrorIsEchoedAndCutToItsLastLines) {
  std::vector<std::string> args;
  std::string all;
  for (int i = 1; i <= 12; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(90, 'a' + i);
    args.insert(args.end(), {"--err", line});
    // No line end after the twelfth: the expected texts are joined lines, and the echo adds its
    // single line end itself. The whole comes to 1167 characters of text and 11 line ends, 1178 in
    // all.
    all += line + (i < 12 ? "\n" : "");
  }
  ::testing::internal::CaptureStdout();
  const Json r = run_hardware_worker("test-note", Json::object(), 10.0, fake(args));
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::string last_six;
  for (int i = 7; i <= 12; ++i)
    last_six += "line " + std::to_string(i) + " " + std::string(90, 'a' + i) + (i < 12 ? "\n" : "");
  // The parentheses around the record are needed: the preprocessor does not count braces as
  // grouping, so a comma inside them would split the macro's arguments.
  EXPECT_EQ(r, (Json{{"error", last_six}}));
  EXPECT_EQ(out, "[HARDWARE WORKER] " + all.substr(all.size() - 800) + "\n");
}

// What ALSA's sequencer and JACK print on a machine without them is logged
// only at the debug level; the worker's own lines stay at the default one.
TEST(HardwareRunner, TheAudioLibrariesOwnLinesAreLoggedOnlyAtTheDebugLevel) {
  const std::vector<std::string> chatter = {
      "ALSA lib seq_hw.c:466:(snd_seq_hw_open) open /dev/snd/seq failed: No such file or directory",
      "Cannot connect to server socket err = No such file or directory",
      "jack server is not running or cannot be started"};
  std::vector<std::string> args;
  for (const std::string& line : chatter) args.insert(args.end(), {"--err", line});
  args.insert(args.end(), {"--err", "the worker's own line", "--out", "{\"ok\": true}"});
  // The same worker runs at both levels, so the only thing that can change what is logged is the
  // level itself.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    // The level is global to the process. It is set before the run and put back right after the
    // output is collected, so that the second pass and later tests start from the default.
    qm::set_log_detail(debug);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const Json r = run_hardware_worker("test-note", Json::object(), 10.0, fake(args));
    // Both streams are joined because the test asks only whether a line was logged, not on which
    // stream.
    const std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    qm::set_log_detail(false);
    EXPECT_EQ(r, (Json{{"ok", true}}));
    EXPECT_NE(logged.find("[HARDWARE WORKER] the worker's own line"), std::string::npos) << logged;
    // Comparing with the flag covers both directions: at the default level a library line must be
    // missing, at the debug level it must be there.
    for (const std::string& line : chatter) EXPECT_EQ(logged.find(line) != std::string::npos, debug) << logged;
  }
}

// The limit of 0.6 seconds is shown as "0s" because the message drops the fraction; rounding would
// give 1. The log line printed before the hang must not become the answer, although it is a JSON
// object.
TEST(HardwareRunner, AHangingWorkerIsStoppedAndAnsweredWithTheTimeOutAlone) {
  Scratch scratch;
  const auto term = scratch.path() / "term";
  const Json r = run_hardware_worker("test-note", Json::object(), 0.6,
                                     fake({"--term-file", term.string(), "--out", "{\"log\": 1}", "--hang"}));
  EXPECT_EQ(r, (Json{{"error", "The hardware worker timed out after 0s."}}));
  EXPECT_EQ(read_text(term), "TERM");  // asked to stop (and silence the note) before the kill
}

TEST(HardwareRunner, TheInputIsTheWholeRecordWithoutALineEnd) {
  Scratch scratch;
  const auto got = scratch.path() / "stdin";
  run_hardware_worker("panic", Json{{"midi_port_name", "Synth \xC3\xA9"}, {"note", 60}}, 10.0,
                      fake({"--stdin-to", got.string()}));
  EXPECT_EQ(read_text(got), "{\"midi_port_name\": \"Synth \\u00e9\", \"note\": 60}");
}

// ---------------------------------------------------------------------------
// The routes

TEST(HardwareRoutes, TestNoteSendsTheWholeRequestAndRelaysTheAnswer) {
  Scratch scratch;
  const auto got = scratch.path() / "stdin";
  // Only two fields are given; binding the model fills in the rest, which is why the worker can be
  // expected to receive a complete record.
  const Json payload = app::bind_model("HardwareTestNotePayload", Json{{"midi_port_name", "Synth"}, {"note", 48}});
  const Json r = hardware_test_note(
      payload, fake({"--stdin-to", got.string(), "--out", "{\"success\": true, \"measured_latency_ms\": 20.5}"}));
  EXPECT_EQ(r, (Json{{"success", true}, {"measured_latency_ms", 20.5}}));
  const Json sent = parse_json(read_text(got));
  std::vector<std::string> expected = kOptionKeys;
  // The test note's own fields follow the shared options, 32 keys in all.
  expected.insert(expected.end(), {"note", "velocity", "duration_ms", "release_ms", "sample_rate"});
  EXPECT_EQ(keys_of(sent), expected);
  EXPECT_EQ(sent["note"], 48);
  EXPECT_EQ(sent["sample_rate"], 48000);
  // An option that was not set is sent as an explicit null, not left out.
  EXPECT_EQ(sent["midi_port_index"], nullptr);
}

// A panic that the worker could not send is a refusal with its reason and
// the status that names it, never a 200 that says it failed.
TEST(HardwareRoutes, PanicRefusalsAreErrorsWithTheirStatus) {
  Scratch scratch;
  const auto got = scratch.path() / "stdin";
  const Json empty = app::bind_model("HardwareCaptureOptions", Json::object());
  // Runs a panic that should be refused and returns the status and detail to compare. If the route
  // answers instead, the failure is recorded here and the pair of 0 and an empty text makes the
  // caller's comparison fail too, so the loop can go on to the next case.
  const auto refused = [&](const std::vector<std::string>& worker) -> std::pair<int, std::string> {
    try {
      const Json answer = hardware_panic(empty, fake(worker));
      ADD_FAILURE() << "answered " << answer.dump();
    } catch (const http::HttpError& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
    return {0, ""};
  };
  const std::string no_ports = "No MIDI output ports found. Is the instrument connected and powered on?";
  EXPECT_EQ(
      refused({"--stdin-to", got.string(), "--out", "{\"ok\": false, \"error\": \"" + no_ports + "\"}", "--exit", "1"}),
      std::make_pair(404, no_ports));
  // The refused run still received its input, so the same call also shows what an empty request
  // becomes: all the options, with an empty port name and channel 1.
  const Json sent = parse_json(read_text(got));
  EXPECT_EQ(keys_of(sent), kOptionKeys);
  EXPECT_EQ(sent["midi_port_name"], "");
  EXPECT_EQ(sent["midi_channel"], 1);

  // The worker's exit status is 1 in four of these cases, yet the answers differ, so the HTTP
  // status has to come from the error text: a port not found gives 404, one that could not be
  // opened 503, an invalid payload 422 and other text 500. The last case exits normally but has
  // neither "ok" nor "error", which counts as a failure with the route's own message.
  const struct {
    std::vector<std::string> worker;
    int status;
    std::string detail;
  } cases[] = {
      {{"--out", R"({"ok": false, "error": "MIDI output port 'Synth' not found. Available: A, B"})", "--exit", "1"},
       404,
       "MIDI output port 'Synth' not found. Available: A, B"},
      {{"--out", R"({"ok": false, "error": "Could not open MIDI output port \"A\": busy."})", "--exit", "1"},
       503,
       "Could not open MIDI output port \"A\": busy."},
      {{"--out", R"({"ok": false, "error": "Invalid payload: bad channel"})", "--exit", "1"},
       422,
       "Invalid payload: bad channel"},
      {{"--err", "boom", "--exit", "1"}, 500, "boom"},
      {{"--out", "{\"done\": 1}"}, 500, "MIDI panic failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(refused(c.worker), std::make_pair(c.status, c.detail));
  }
  // Only a record that says "ok" is passed on as an ordinary answer.
  EXPECT_EQ(hardware_panic(empty, fake({"--out", "{\"ok\": true}"})), (Json{{"ok", true}}));
}

// A test note on a port or input device that is not there is refused the
// same way; a note that was played but not heard is the measurement's answer.
TEST(HardwareRoutes, TestNoteRefusesAMissingPortOrDeviceAndRelaysAFailedMeasurement) {
  const Json payload = app::bind_model("HardwareTestNotePayload", Json{{"midi_port_name", "Synth"}});
  // These errors reach the route in the same shape as a failed measurement, "success" false with
  // an "error" text, so only the wording tells a refusal from an answer. Changing a message in the
  // worker can therefore change the status a client gets.
  const struct {
    std::string error;
    int status;
  } cases[] = {
      // No MIDI output port at all, as no input device: not there.
      {"No MIDI output ports found.", 404},
      {"MIDI output port 'Synth' not found. Available: A, B", 404},
      // No input device named, and one that is not there.
      {"Audio input device '' not found. Available: Mic, Line In", 404},
      {"Audio input device 'Guitar' not found. Available: Mic, Line In", 404},
      {"Could not start the audio input stream: busy", 503},
      // More channels listed than the device has inputs: the request is wrong.
      {"input_channels lists 300 channels, more than the 2 input channel(s) of 'Synth'.", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      hardware_test_note(
          payload, fake({"--out", to_json_text(Json{{"success", false}, {"error", c.error}}, JsonStyle::Protocol)}));
      ADD_FAILURE() << "answered as a measurement";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.detail(), c.error);
    }
  }
  // The counterpart to the cases above: the same shape with a text that names no missing or busy
  // device is returned unchanged instead of thrown.
  EXPECT_EQ(hardware_test_note(payload, fake({"--out", R"({"success": false, "error": "no test note was measured"})"})),
            (Json{{"success", false}, {"error", "no test note was measured"}}));
}

// The port lists are read in a worker, so that a MIDI system that crashes
// while it closes takes only the worker: its death is an answer too.
TEST(HardwareRoutes, MidiPortsComeFromTheWorkerAndItsDeathIsAnAnswer) {
  const Json ports{{"available", true},
                   {"reason", ""},
                   {"outputs", Json::array({Json{{"index", 0}, {"name", "Synth"}}})},
                   {"inputs", Json::array()}};
  EXPECT_EQ(midi_ports_from_worker(fake({"--out", to_json_text(ports, JsonStyle::Protocol)})), ports);
  // A failure keeps the four keys of a good list, with both port lists empty, so a reader can go
  // through them without first checking "available".
  const auto refused = [](const std::string& reason) {
    return Json{{"available", false}, {"reason", reason}, {"outputs", Json::array()}, {"inputs", Json::array()}};
  };
  EXPECT_EQ(midi_ports_from_worker(fake({"--err", "Segmentation fault in jack_client_close", "--exit", "139"})),
            refused("MIDI system error: Segmentation fault in jack_client_close"));
  EXPECT_EQ(midi_ports_from_worker(fake({"--exit", "1"})),
            refused("MIDI system error: Hardware worker exited with code 1."));
  // A JSON object alone is not enough: this one claims the ports are available but carries no
  // lists, and is reported as unreadable instead of being relayed half filled.
  EXPECT_EQ(midi_ports_from_worker(fake({"--out", "{\"available\": true}"})),
            refused("MIDI system error: the port list could not be read"));
}

// ---------------------------------------------------------------------------
// The plan and the preflight

class HardwarePlan : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so every test gets its own scratch
  // folder, and the roots are pointed at it before the body runs.
  void SetUp() override { testing::use_scratch_roots(scratch_); }
  Json request(Json fields) { return testing::hardware_request(scratch_.path() / "out", fields); }
  Scratch scratch_;
};

TEST_F(HardwarePlan, KeysRateWorkspaceOptionsAndJobs) {
  // Through a link: the plan holds the workspace as resolved, not the
  // folder as the request named it.
  std::filesystem::create_directories(scratch_.path() / "real");
  // The link and its target have different names, so the later check on the output folder can tell
  // the resolved path from the one requested.
  std::filesystem::create_directory_symlink(scratch_.path() / "real", scratch_.path() / "link");
  // The unknown key must vanish: the plan's hardware record is later compared with the full option
  // list, which leaves no room for an extra one.
  Json raw_hw{{"midi_port_name", "Poly"}, {"not_an_option", 1}};
  const Json plan =
      build_hardware_plan(request({{"hardware", raw_hw}, {"output_dir", (scratch_.path() / "link").string()}}));
  EXPECT_EQ(keys_of(plan),
            (std::vector<std::string>{"output_dir", "project_name", "sample_rate", "bit_depth", "channels",
                                      "sustain_time", "release_time", "add_release", "trim_silence", "trim_threshold",
                                      "use_zero", "input_gain_db", "pre_trigger_ms", "overlap_ms", "source_velocity",
                                      "jobs", "hardware", "capture_mode"}));
  EXPECT_EQ(plan["sample_rate"], 48000);  // 0 asks for the default, never the live-hosting rate
  EXPECT_EQ(plan["capture_mode"], "hardware");
  EXPECT_EQ(plan["output_dir"], (scratch_.path() / "real").string());
  EXPECT_EQ(plan["project_name"], "Poly Six");

  const Json& hw = plan["hardware"];
  EXPECT_EQ(keys_of(hw), kOptionKeys);
  EXPECT_EQ(hw["midi_port_name"], "Poly");
  EXPECT_EQ(hw["input_channels"], Json::array({1, 2}));
  EXPECT_EQ(hw["lead_in_ms"], 3.0);
  // Options that were not requested stay in the plan as null, so that code reading it finds every
  // key.
  for (const char* k :
       {"midi_port_index", "input_device_index", "measured_latency_ms", "program_change", "bank_msb", "bank_lsb"})
    EXPECT_EQ(hw[k], nullptr) << k;

  ASSERT_EQ(plan["jobs"].size(), 3u);
  for (const Json& job : plan["jobs"]) {
    EXPECT_EQ(keys_of(job),
              (std::vector<std::string>{"kind", "note", "velocity", "lo_key", "hi_key", "lo_vel", "hi_vel", "root_key",
                                        "rr", "rr_count", "output_filename", "label", "replace_existing"}));
    EXPECT_EQ(job["kind"], "normal");
    // Each job plays the note that is also its root key.
    EXPECT_EQ(job["note"], job["root_key"]);
  }
  // A rate given in the request is kept; only 0 is replaced by the default.
  EXPECT_EQ(build_hardware_plan(request({{"sample_rate", 44100}}))["sample_rate"], 44100);
}

// The order is the point here. The missing log text and the unchanged allowed roots show that the
// refusal comes before the workspace lookup has had any effect. The captured output is collected
// after the catch, on both paths, because GoogleTest allows only one capture of a stream at a time
// and the second flag starts another.
TEST_F(HardwarePlan, LegatoIsRefusedBeforeAnyWorkspaceLookup) {
  for (const char* flag : {"capture_legato_up", "capture_legato_down"}) {
    const auto roots_before = app::allowed_roots_snapshot();
    ::testing::internal::CaptureStdout();
    try {
      build_hardware_plan(request({{flag, true}}));
      ADD_FAILURE() << flag << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), HARDWARE_LEGATO_REFUSAL);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[PROJECT FILES]"), std::string::npos);
    EXPECT_EQ(app::allowed_roots_snapshot(), roots_before);
  }
}

// Replaces the planned jobs with small hand-made ones to show how the configuration is derived:
// one velocity per job, and as test note the job at index size / 2.
TEST_F(HardwarePlan, PreflightConfigurationFromThePlan) {
  Json plan = build_hardware_plan(request({}));
  plan["jobs"] = Json::array();
  for (auto [note, velocity] : std::vector<std::pair<int, Json>>{{40, 127}, {41, 127}, {42, 64}, {43, 64}, {44, 32}})
    plan["jobs"].push_back(Json{{"kind", "normal"}, {"note", note}, {"velocity", velocity}});
  // The stray sample rate of 1 inside the hardware options must not win: the configuration takes
  // the plan's 48000. The round robins come from this request, as the plan has no such field.
  const Json payload = request({{"round_robins", 2}, {"hardware", {{"midi_port_name", "Poly"}, {"sample_rate", 1}}}});
  Json config = hardware_preflight_config(payload, plan);
  std::vector<std::string> expected = kOptionKeys;
  expected.insert(expected.end(), {"sample_rate", "output_dir", "sustain_time", "release_time", "velocities",
                                   "round_robins", "total_jobs", "test_note", "test_repeats"});
  EXPECT_EQ(keys_of(config), expected);
  EXPECT_EQ(config["velocities"], Json::array({127, 127, 64, 64, 32}));  // duplicates kept, job order
  // Five jobs: 5 / 2 is 2, the third job, note 42.
  EXPECT_EQ(config["test_note"], 42);
  EXPECT_EQ(config["total_jobs"], 5);
  EXPECT_EQ(config["round_robins"], 2);
  EXPECT_EQ(config["test_repeats"], 3);
  EXPECT_EQ(config["sample_rate"], 48000);
  EXPECT_EQ(config["output_dir"], plan["output_dir"]);

  plan["jobs"].erase(plan["jobs"].begin());  // four jobs: the third
  // After the first job is gone, index 1 is note 42. Without a velocity it counts as 0 and keeps
  // its place in the list, giving 127, 0, 64, 32. The test note is again at index 4 / 2 = 2, now
  // note 43.
  plan["jobs"][1].erase("velocity");
  config = hardware_preflight_config(payload, plan);
  EXPECT_EQ(config["test_note"], 43);
  EXPECT_EQ(config["velocities"], Json::array({127, 0, 64, 32}));

  // With no jobs there is no middle one to pick, so fixed values stand in: a single velocity of
  // 127 and note 60, while the total stays 0.
  plan["jobs"] = Json::array();
  config = hardware_preflight_config(payload, plan);
  EXPECT_EQ(config["velocities"], Json::array({127}));
  EXPECT_EQ(config["total_jobs"], 0);
  EXPECT_EQ(config["test_note"], 60);
}

TEST_F(HardwarePlan, PreflightRelaysReportsAndTurnsFailuresIntoNotReady) {
  const auto got = scratch_.path() / "stdin";
  const Json report{{"status", "Ready to Sample"}, {"checks", {{"midi_out", {{"status", "Passed"}}}}}};
  EXPECT_EQ(hardware_preflight(request({}),
                               fake({"--stdin-to", got.string(), "--out", to_json_text(report, JsonStyle::Protocol)})),
            report);
  // The worker was sent the configuration built from the plan, whose three jobs are counted here.
  EXPECT_EQ(parse_json(read_text(got))["total_jobs"], 3);

  // The report expected for a failure: one failed check, named by where the trouble arose, with
  // its message and empty details. A preflight failure is thus returned in the form of a report,
  // not thrown.
  const auto not_ready = [](const char* check, const std::string& message) {
    return Json{{"status", "Not Ready"},
                {"checks", {{check, {{"status", "Failed"}, {"message", message}, {"details", Json::object()}}}}}};
  };
  EXPECT_EQ(hardware_preflight(request({}), fake({"--err", "no such port", "--exit", "1"})),
            not_ready("midi_out", "no such port"));
  // A JSON answer without the fields of a report is not relayed; it becomes a failed check with a
  // general message.
  EXPECT_EQ(hardware_preflight(request({}), fake({"--out", "{\"ok\": 1}"})),
            not_ready("midi_out", "Hardware check failed."));

  const auto never = scratch_.path() / "never";
  // The plan's refusal, which is an exception when the plan is built directly, is turned into a
  // failed "config" check here. The worker would have written its input to this file, so the
  // file's absence shows that it never ran.
  EXPECT_EQ(hardware_preflight(request({{"capture_legato_up", true}}), fake({"--stdin-to", never.string()})),
            not_ready("config", HARDWARE_LEGATO_REFUSAL));
  EXPECT_FALSE(std::filesystem::exists(never));  // no worker was started
}

}  // namespace
}  // namespace qm::api
