// The sampling streams end to end: the built backend over HTTP, a real live
// worker on a copy of the test synth, the JACK server's dummy backend. A
// rendered run lands in the workspace as the events say; a
// second request meanwhile is refused; a client that leaves frees the relay.
#include <gtest/gtest.h>

#include "../../http/http_stream_reader.hpp"
#include "../../sampling/live/live_backend_support.hpp"
#include "model/audio_io.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "tests/common/proc_scan.hpp"
#include "tests/common/run_folder.hpp"
#include "tests/tools/release_start.hpp"

#include <cmath>
#include <optional>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::sse_events;
using qm::testing::http_request;

// A backend with a copy of `bundle` in its search folder, selected and ready.
class SelectedSynthE2E : public testing::LiveBackendTest {
 protected:
  SelectedSynthE2E(std::string stem, fs::path bundle) : LiveBackendTest(std::move(stem)), bundle_(std::move(bundle)) {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    plugin_ = copy_test_synth(root_ / "search", bundle_);
    start_backend({root_ / "search"});
    if (HasFatalFailure()) return;
    post("/api/plugins/select", Json{{"path", plugin_}});
    ASSERT_TRUE(ready_with(plugin_)) << be_->out();
  }
  fs::path bundle_;
  std::string plugin_;
};

class SamplingE2E : public SelectedSynthE2E {
 protected:
  SamplingE2E() : SelectedSynthE2E("samproutes", QM_TEST_SYNTH_BUNDLE) {}
  Json plan(const std::string& project) {
    return Json{{"path", plugin_},         {"output_dir", (root_ / "out").string()},
                {"project_name", project}, {"start_note", 60},
                {"end_note", 72},          {"step_size", 6},
                {"velocities", {64, 127}}, {"sustain_time", 0.4},
                {"release_time", 0.2},     {"sample_rate", 48000},
                {"trim_silence", false},   {"trim_threshold", -60.0},
                {"add_release", true}};
  }
  // Runs a plan to its end and checks the workspace against the "complete".
  void run_and_check(const std::string& route, const std::string& project) {
    auto reply = post(route, plan(project));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "complete") << reply.body << be_->out();
    EXPECT_EQ(events.back()["success"], true) << events.back().dump();  // on every route
    const Json& regions = events.back()["regions"];
    ASSERT_GE(regions.size(), 6u) << events.back().dump();  // 3 notes x 2 velocities, plus their release takes
    EXPECT_EQ(events.back()["samples"], regions);
    EXPECT_TRUE(fs::exists(events.back()["sfz_path"].get<std::string>()));
    // 3 notes x 2 velocities (an offline render adds a release take to
    // each); every held take sounds at its key centre.
    std::size_t held = 0, releases = 0;
    for (const auto& r : regions) {
      const std::string wav = r["path"];
      ASSERT_TRUE(fs::exists(wav)) << wav;
      EXPECT_GT(fs::file_size(wav), 44u) << wav;
      {
        // Every take, held or release, begins and ends below -60 dBFS: the
        // held take is faded where the note-off cuts it, the release take
        // rises from there, so neither clicks.
        const auto [edges, edge_rate] = model::load_audio_as_channel_first(wav);
        ASSERT_GT(edges.frames(), 1u) << wav;
        for (std::size_t c = 0; c < edges.channels(); ++c) {
          EXPECT_LT(std::fabs(edges.channel(c).front()), 1e-3) << wav << " first sample";
          EXPECT_LT(std::fabs(edges.channel(c).back()), 1e-3) << wav << " last sample";
        }
      }
      if (r["trigger"] == "release") {
        ++releases;
        continue;
      }
      ++held;
      const auto [audio, rate] = model::load_audio_as_channel_first(wav);
      const auto pitch = detect_pitch(audio, rate);
      ASSERT_TRUE(pitch.has_value()) << wav;
      EXPECT_NEAR(*pitch, r["pitch_keycenter"].get<double>(), 0.25) << wav;
    }
    EXPECT_EQ(held, 6u) << events.back().dump();
    EXPECT_EQ(releases, 6u) << events.back().dump();
    const fs::path sfz_dir = fs::path(events.back()["sfz_path"].get<std::string>()).parent_path();
    bool sidecar = false;
    for (const auto& p : fs::recursive_directory_iterator(root_ / "out"))
      sidecar |= p.path().filename() == "autosampler.json";
    EXPECT_TRUE(sidecar) << sfz_dir;
  }
};

TEST_F(SamplingE2E, ARenderedRunLandsInTheWorkspace) {
  run_and_check("/api/sample", "Rendered");

  Json other = plan("Nope");
  other["path"] = (root_ / "elsewhere.vst3").string();
  auto reply = post("/api/sample", other);
  ASSERT_EQ(reply.status, 200);
  const auto events = sse_events(reply.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (Json{{"type", "error"},
                             {"error", "Loaded plugin (" + plugin_ +
                                           ") does not match the sampling target. Select the correct plugin first."}}));
}

// On the 48 kHz device: a render asked for at 44100 Hz is refused before
// any take, naming both rates, instead of writing 48 kHz files; selecting
// the instrument at 44100 Hz, which the device cannot open, answers the
// error (never "ready") and the instrument can be selected at 48 kHz again.
TEST_F(SamplingE2E, ARateTheStreamDoesNotRunAtIsRefused) {
  Json asked = plan("CD");
  asked["sample_rate"] = 44100;
  const auto refused = post("/api/sample", asked);
  ASSERT_EQ(refused.status, 422) << refused.body;
  const std::string detail = parse_json(refused.body)["detail"];
  EXPECT_NE(detail.find("44100 Hz"), std::string::npos) << detail;
  EXPECT_NE(detail.find("48000 Hz"), std::string::npos) << detail;
  EXPECT_FALSE(fs::exists(root_ / "out" / "CD"));

  const auto select = post("/api/plugins/select", Json{{"path", plugin_}, {"sample_rate", 44100}});
  ASSERT_EQ(select.status, 200) << select.body;
  const Json answer = parse_json(select.body);
  EXPECT_EQ(answer["state"], "error") << answer.dump() << be_->out();
  EXPECT_NE(answer.value("error", "").find("44100 Hz"), std::string::npos) << answer.dump();
  EXPECT_EQ(plugin_status()["state"], "error");

  post("/api/plugins/select", Json{{"path", plugin_}, {"sample_rate", 48000}});
  ASSERT_TRUE(ready_with(plugin_)) << be_->out();
}

TEST_F(SamplingE2E, ARealtimeCaptureLandsInTheWorkspaceAfterARender) {
  run_and_check("/api/sample", "First");
  run_and_check("/api/sample/realtime", "Captured");
}

// A synth at full level from a note's first frame whose 1.5 s release rings
// on past the reset between takes: each real-time take starts where its
// note starts and as quietly as the offline take of the same note, with the
// offline route's trim (attack walk, zero crossing) and none of the last
// note's tail; they match sample for sample over their first 10 ms.
class InstantAttackE2E : public SelectedSynthE2E {
 protected:
  InstantAttackE2E() : SelectedSynthE2E("instantattack", QM_TEST_INSTANT_SYNTH_BUNDLE) {}
  // The held take of each note, by note, of one run on `route`.
  std::map<int, AudioBuffer<double>> takes_of(const std::string& route, const std::string& project) {
    const Json request{{"path", plugin_},         {"output_dir", (root_ / "out").string()},
                       {"project_name", project}, {"start_note", 48},
                       {"end_note", 72},          {"step_size", 12},
                       {"velocities", {100}},     {"sustain_time", 0.4},
                       {"release_time", 0.2},     {"sample_rate", 48000},
                       {"trim_silence", true},    {"trim_threshold", -60.0},
                       {"use_zero", true},        {"add_release", false}};
    const auto reply = post(route, request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    std::map<int, AudioBuffer<double>> takes;
    if (events.empty() || events.back()["type"] != "complete") {
      ADD_FAILURE() << route << ": " << reply.body << be_->out();
      return takes;
    }
    for (const auto& r : events.back()["regions"])
      takes.emplace(r["pitch_keycenter"].get<int>(), model::load_audio_as_channel_first(r["path"]).first);
    return takes;
  }
};

TEST_F(InstantAttackE2E, RealtimeTakesStartAsTheOfflineTakesOfTheirNotes) {
  const auto offline = takes_of("/api/sample", "Offline");
  const auto live = takes_of("/api/sample/realtime", "Live");
  ASSERT_EQ(offline.size(), 3u);
  ASSERT_EQ(live.size(), 3u);
  const std::size_t head = 480;  // 10 ms at 48 kHz
  for (const auto& [note, off] : offline) {
    SCOPED_TRACE("note " + std::to_string(note));
    const AudioBuffer<double>& rt = live.at(note);
    ASSERT_GT(off.frames(), head);
    ASSERT_GT(rt.frames(), head);
    ASSERT_EQ(rt.channels(), off.channels());
    double off_peak = 0.0;
    for (std::size_t c = 0; c < off.channels(); ++c) {
      EXPECT_LT(std::fabs(rt.at(c, 0)), 1e-3) << "first sample of the real-time take";
      EXPECT_NEAR(rt.at(c, 0), off.at(c, 0), 1e-3);
      double worst = 0.0;
      for (std::size_t f = 0; f < head; ++f) {
        worst = std::max(worst, std::fabs(rt.at(c, f) - off.at(c, f)));
        off_peak = std::max(off_peak, std::fabs(off.at(c, f)));
      }
      EXPECT_LT(worst, 2e-3) << "channel " << c;
    }
    EXPECT_GT(off_peak, 0.1);  // the note sounds at once
  }
}

// A note's release take on the offline and the real-time road, with and
// without the silence trim: each starts where its note-off reached the
// instrument, by one rule, and rises there.
TEST_F(SamplingE2E, ReleaseTakesStartAtTheirNoteOffOnEveryRoad) {
  constexpr int NOTE = 69;
  for (const bool trim : {false, true}) {
    std::map<std::string, double> start_of;
    for (const std::string road : {"/api/sample", "/api/sample/realtime"}) {
      SCOPED_TRACE(road + (trim ? " trimmed" : ""));
      Json request = plan(std::string("Release") + (trim ? "Trim" : "") + std::to_string(road.size()));
      request["start_note"] = NOTE;
      request["end_note"] = NOTE;
      request["velocities"] = Json::array({100});
      request["release_time"] = 0.4;
      request["trim_silence"] = trim;
      request["use_zero"] = trim;
      const auto reply = post(road, request);
      ASSERT_EQ(reply.status, 200) << reply.body;
      const Json done = sse_events(reply.body).back();
      ASSERT_EQ(done["type"], "complete") << reply.body;
      std::optional<AudioBuffer<double>> held, release;
      for (const Json& r : done["regions"])
        (r["trigger"] == "release" ? release : held) = model::load_audio_as_channel_first(r["absolute_path"]).first;
      ASSERT_TRUE(held && release) << done.dump();
      ASSERT_GT(held->frames(), 12000u);
      ASSERT_GT(release->frames(), 2000u);
      const double frames_after_note_off = testtools::release_start_after_note_off(*held, *release, NOTE, 48000.0);
      start_of[road] = frames_after_note_off;
      EXPECT_NEAR(frames_after_note_off, 1.0, 2.0);
      EXPECT_LT(std::fabs(release->at(0, 0)), 1e-3) << "the release take rises from zero";
    }
    EXPECT_NEAR(start_of["/api/sample"], start_of["/api/sample/realtime"], 1.0) << (trim ? "trimmed" : "untrimmed");
  }
}

TEST_F(SamplingE2E, SelectionAndRestartWaitForARunningCapture) {
  // A hand-off during a real-time capture would cut the sounding note and
  // leave a silent take reported as complete: both routes answer 409.
  const std::string other = copy_test_synth(root_ / "search" / "other");
  Json request = plan("Held");
  request["end_note"] = 66;
  request["sustain_time"] = 1.5;
  qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample/realtime", request);
  ASSERT_TRUE(reader.read_until("Real-time capture: ")) << reader.seen();
  std::this_thread::sleep_for(300ms);  // the first take sounds
  for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/plugins/select", Json{{"path", other}}}, {"/api/plugins/restart", Json::object()}}) {
    SCOPED_TRACE(target);
    const auto refused = post(target, body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(parse_json(refused.body)["detail"], "A capture is already running");
  }
  reader.read_to_end();
  const auto events = sse_events(reader.seen().substr(reader.seen().find("data: ")));
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "complete") << reader.seen();
  EXPECT_EQ(last["partial"], false);
  for (const auto& r : last["regions"]) {
    if (r["sample"].get<std::string>().find("_rel.wav") != std::string::npos) continue;  // release tails are quiet
    const auto [audio, rate] = model::load_audio_as_channel_first(r["absolute_path"].get<std::string>());
    double peak = 0.0;
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (double x : audio.channel(c)) peak = std::max(peak, std::abs(x));
    (void)rate;
    EXPECT_GT(peak, 0.05) << r.dump() << " sounds";
  }
  EXPECT_EQ(plugin_status()["path"], plugin_) << "the capture's instrument stays loaded";
}

// A worker killed in the middle of a run: its claims and empty takes go at
// once, and the takes it finished are mapped in the instrument files as a
// cancel would have left them, reported as partial. The render runs on the
// faulty synth, whose note 22 stays in its process call for 2 s: the kill
// lands inside that take.
TEST_F(SamplingE2E, AKilledWorkerLeavesItsFinishedTakesMappedAndNoDebris) {
  const std::string faulty = root_ / "search" / "faulty" / fs::path(QM_TEST_FAULTY_BUNDLE).filename();
  fs::create_directories(fs::path(faulty).parent_path());
  fs::copy(QM_TEST_FAULTY_BUNDLE, faulty, fs::copy_options::recursive);
  struct Case {
    const char* route;
    const char* project;
    std::string plugin;
    int start, end, step;
  } cases[] = {
      {"/api/sample/realtime", "KilledCapture", plugin_, 60, 84, 2},
      {"/api/sample", "KilledRender", faulty, 20, 24, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    post("/api/plugins/select", Json{{"path", c.plugin}});
    ASSERT_TRUE(ready_with(c.plugin)) << be_->out();
    Json request = plan(c.project);
    request["path"] = c.plugin;
    request["start_note"] = c.start;
    request["end_note"] = c.end;
    request["step_size"] = c.step;
    request["velocities"] = Json::array({127});
    qm::testing::HttpStreamReader reader(be_->port(), token_, c.route, request);
    ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
    std::this_thread::sleep_for(200ms);  // inside the next take
    pid_t worker = -1;
    std::string seen;
    for (const pid_t pid : qm::test::processes_with_arguments({std::string("--qm-worker\0plugin_host", 23)})) {
      const fs::path proc = fs::path("/proc") / std::to_string(pid);
      seen += qm::test::read_proc_file(proc / "cmdline") + "\n";
      // A standby worker that took the load names no plug-in on its command
      // line: the live one has the bundle's library mapped.
      if (qm::test::read_proc_file(proc / "maps").find(c.plugin + "/") != std::string::npos) worker = pid;
    }
    ASSERT_GT(worker, 0) << seen;
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    reader.read_to_end();
    const auto events = sse_events(reader.seen().substr(reader.seen().find("data: ")));
    ASSERT_FALSE(events.empty());
    const Json& done = events.back();
    ASSERT_EQ(done["type"], "complete") << reader.seen();
    EXPECT_EQ(done["partial"], true);
    EXPECT_EQ(done["cancelled"], false);
    ASSERT_FALSE(done["regions"].empty()) << done.dump();
    EXPECT_EQ(done["samples"], done["regions"]);
    // Every mapped take is whole, and the instrument names each.
    const fs::path sfz = done["sfz_path"].get<std::string>();
    ASSERT_TRUE(fs::exists(sfz)) << sfz;
    ASSERT_TRUE(fs::exists(sfz.parent_path() / "autosampler.json"));
    std::ifstream in(sfz);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Json& r : done["regions"]) {
      const fs::path wav = r.contains("absolute_path") ? r["absolute_path"].get<std::string>()
                                                       : r["path"].get<std::string>();
      const auto [audio, rate] = model::load_audio_as_channel_first(wav.string());
      EXPECT_GT(audio.frames(), 0u) << wav;
      (void)rate;
      EXPECT_NE(text.find(wav.filename().string()), std::string::npos) << wav << "\n" << text;
    }
    const Json sidecar = parse_json([&] {
      std::ifstream s(sfz.parent_path() / "autosampler.json");
      return std::string((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    }());
    EXPECT_EQ(sidecar["regions"].size(), done["regions"].size());
    // Swept when the run ended, not by some later run into this folder.
    std::vector<std::string> debris;
    for (const auto& p : fs::recursive_directory_iterator(root_ / "out")) {
      const std::string name = p.path().filename().string();
      if (claim_marker_owner(name) || (p.path().extension() == ".wav" && fs::file_size(p.path()) == 0)) {
        debris.push_back(p.path().string());
      }
    }
    EXPECT_TRUE(debris.empty()) << debris.size() << " left, first " << (debris.empty() ? "" : debris.front());
  }
}

// One check of the plan on every road, before anything is played or
// written: the same 422 and the same text for each bad plan, and no output
// folder made. The legato road has no note range of its own.
TEST_F(SamplingE2E, EveryRoadRefusesABadPlanAlike) {
  // A value outside its field's range is the door's, named at the field.
  const auto door = [](const char* field, const char* msg, const char* type) {
    return Json::array({{{"loc", {"body", field}}, {"msg", msg}, {"type", type}}});
  };
  struct Case {
    const char* what;
    Json change;
    Json detail;
    bool legato;  // the legato road's request has the keys
  } cases[] = {
      {"end below start",
       {{"start_note", 72}, {"end_note", 60}},
       "start_note (72) is above end_note (60): no note would be sampled.",
       false},
      {"a start below MIDI's notes",
       {{"start_note", -5}},
       door("start_note", "Input should be between 0 and 127", "greater_than_equal"),
       false},
      {"an end above MIDI's notes",
       {{"end_note", 200}},
       door("end_note", "Input should be between 0 and 127", "less_than_equal"),
       false},
      {"no velocity",
       {{"velocities", Json::array()}},
       "velocities is empty: give at least one velocity between 1 and 127.",
       true},
      {"velocity 200", {{"velocities", {64, 200}}}, "velocities must lie between 1 and 127, got 200.", true},
      {"velocity 0", {{"velocities", {0}}}, "velocities must lie between 1 and 127, got 0.", true},
      {"no round robin",
       {{"round_robins", 0}},
       door("round_robins", "Input should be between 1 and 128", "greater_than_equal"),
       true},
      {"negative sustain",
       {{"sustain_time", -1.0}},
       door("sustain_time", "Input should be between 0 and 600 (0 excluded)", "greater_than"),
       true},
      {"negative release",
       {{"release_time", -0.5}},
       door("release_time", "Input should be between 0 and 600", "greater_than_equal"),
       true},
      {"12-bit", {{"bit_depth", "12"}}, "bit_depth must be 16, 24 or 32, got '12'.", true},
      {"no rate", {{"sample_rate", 0}}, "sample_rate must lie between 8000 and 384000 Hz, got 0.", true},
      // A long list is read packed, and refused alike.
      {"velocity 200 deep in a long list",
       {{"velocities",
         [] {
           std::vector<int> v(400, 64);
           v[390] = 200;
           return Json(v);
         }()}},
       "velocities must lie between 1 and 127, got 200.",
       true},
      {"legato takes past a plan's limit",
       {{"capture_legato_up", true}, {"velocities", std::vector<int>(70000, 64)}},
       "The legato plan would hold more than 65536 takes (70000 velocities a pair); narrow the velocities, the "
       "pairs, the note range or the round robins.",
       true},
  };
  // The native session's open hands out the plan the user renders before
  // its run: it is refused there, before a session exists.
  const char* roads[] = {"/api/sample",
                         "/api/sample/offline-live",
                         "/api/sample/realtime",
                         "/api/sample/native-session/open",
                         "/api/sample/native-session/run",
                         "/api/sample/hardware",
                         "/api/sample/legato"};
  for (const Case& c : cases) {
    for (const std::string road : roads) {
      const bool legato = road == "/api/sample/legato";
      if (legato && !c.legato) continue;
      SCOPED_TRACE(std::string(c.what) + " on " + road);
      const std::string project = std::string("Bad") + std::to_string(&c - cases);
      Json body = legato ? Json{{"path", plugin_},
                                {"output_dir", (root_ / "out").string()},
                                {"project_name", project},
                                {"pairs", {{{"source", 60}, {"target", 62}}}},
                                {"velocities", {100}}}
                         : plan(project);
      if (road == "/api/sample/hardware") body["hardware"] = Json::object();
      for (const auto& [key, value] : c.change.items()) body[key] = value;
      const auto reply = post(road, body);
      ASSERT_EQ(reply.status, 422) << reply.body;
      const Json detail = parse_json(reply.body)["detail"];
      // A word the road's door declares is refused there, naming the field;
      // the plan check says the same of a road that takes the plan as it is.
      const bool door_named_field = detail.is_array() && !detail.empty() && detail[0]["loc"].is_array() &&
                                    c.change.size() == 1 && detail[0]["loc"].back() == c.change.begin().key() &&
                                    detail[0]["type"] == "enum";
      if (!door_named_field) {
        EXPECT_EQ(detail, c.detail);
      }
      EXPECT_FALSE(fs::exists(root_ / "out" / project));
    }
  }
  // The live roads render or record through the instrument's stream: a rate
  // other than its own is refused alike, naming both.
  for (const std::string road :
       {"/api/sample", "/api/sample/offline-live", "/api/sample/realtime", "/api/sample/legato"}) {
    SCOPED_TRACE(road);
    Json body = plan("HighRate");
    if (road == "/api/sample/legato") body["pairs"] = {{{"source", 60}, {"target", 62}}};
    body["sample_rate"] = 384000;
    const auto reply = post(road, body);
    ASSERT_EQ(reply.status, 422) << reply.body;
    const std::string detail = parse_json(reply.body)["detail"];
    EXPECT_EQ(detail.rfind("sample_rate 384000 Hz differs from the 48000 Hz ", 0), 0u) << detail;
  }
}

// The output folder removed while a render runs: the run never answers
// success over takes that are not on disk. It fails, or its instrument
// names only takes that exist and its failed jobs list the others.
TEST_F(SamplingE2E, AnOutputFolderRemovedMidRunClaimsNoMissingTake) {
  Json request = plan("Vanishing");
  request["start_note"] = 36;
  request["end_note"] = 84;
  request["step_size"] = 1;
  request["sustain_time"] = 2.0;
  qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample", request);
  ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(root_ / "out"); ++i) fs::remove_all(root_ / "out", ec);
  reader.read_to_end();
  const auto events = sse_events(reader.seen().substr(reader.seen().find("data: ")));
  ASSERT_FALSE(events.empty());
  const Json& done = events.back();
  if (done["type"] == "error") return;
  ASSERT_EQ(done["type"], "complete") << done.dump();
  EXPECT_EQ(done["partial"], true);
  EXPECT_FALSE(done["failed_jobs"].empty());
  for (const Json& r : done["regions"]) EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>())) << r;
}

// The faulty synth aborts its process on note 61. A serial render over
// 58..64 at one velocity dies with the live worker there: every asked note
// is either a finished take of the instrument or a failed job that says why,
// and the layers are those the plan asks for (no legato layers it never
// asked for). Shard workers asked for without the shard switch, and the
// offline-live route, end the same way.
TEST_F(SamplingE2E, APluginCrashNamesEveryTakeItCost) {
  const std::string faulty = root_ / "search" / "faulty" / fs::path(QM_TEST_FAULTY_BUNDLE).filename();
  fs::create_directories(fs::path(faulty).parent_path());
  fs::copy(QM_TEST_FAULTY_BUNDLE, faulty, fs::copy_options::recursive);
  struct Case {
    const char* route;
    const char* project;
    Json workers;
  } cases[] = {
      {"/api/sample", "Serial", nullptr},
      {"/api/sample", "TwoWorkers", 2},
      {"/api/sample/offline-live", "OfflineLive", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    post("/api/plugins/select", Json{{"path", faulty}});
    ASSERT_TRUE(ready_with(faulty)) << be_->out();
    Json request = plan(c.project);
    request["path"] = faulty;
    request["start_note"] = 58;
    request["end_note"] = 64;
    request["step_size"] = 1;
    request["velocities"] = Json::array({100});
    request["sustain_time"] = 0.2;
    request["release_time"] = 0.1;
    if (!c.workers.is_null()) request["parallel_render_workers"] = c.workers;
    const auto reply = post(c.route, request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    ASSERT_FALSE(events.empty());
    const Json& done = events.back();
    ASSERT_EQ(done["type"], "complete") << reply.body;
    EXPECT_EQ(done["partial"], true);
    EXPECT_EQ(done["layers"], (Json{"Sustain", "Note Off"})) << done["layers"];
    std::set<std::string> written;
    for (const Json& r : done["regions"]) {
      EXPECT_TRUE(fs::exists(r["absolute_path"].get<std::string>())) << r["absolute_path"];
      if (r["trigger"] != "release") written.insert(std::to_string(r["pitch_keycenter"].get<int>()));
    }
    std::map<std::string, std::string> failed;
    for (const Json& f : done["failed_jobs"]) {
      EXPECT_EQ(f["velocity"], 100) << f;
      // A failed job names its note (its label is the note's name).
      failed[std::to_string(static_cast<int>(f["note"].get<double>()))] = f["error"].get<std::string>();
    }
    EXPECT_TRUE(failed.count("61")) << done["failed_jobs"];
    for (int note = 58; note <= 64; ++note) {
      const std::string label = std::to_string(note);
      EXPECT_NE(written.count(label), failed.count(label))
          << label << " written or failed, once: " << done["failed_jobs"];
    }
    for (const auto& [label, error] : failed) {
      EXPECT_NE(error.find("plug-in host stopped"), std::string::npos) << label << ": " << error;
      EXPECT_NE(error.find("signal 6"), std::string::npos) << label << ": " << error;
    }
  }
}

// After a run that crashed the plug-in, the next run of notes that do not
// crash starts the plug-in host again and runs, on every live road, instead
// of answering that the plug-in failed to load until it is selected again.
TEST_F(SamplingE2E, TheRunAfterACrashStartsThePluginAgain) {
  const std::string faulty = root_ / "search" / "faulty" / fs::path(QM_TEST_FAULTY_BUNDLE).filename();
  fs::create_directories(fs::path(faulty).parent_path());
  fs::copy(QM_TEST_FAULTY_BUNDLE, faulty, fs::copy_options::recursive);
  post("/api/plugins/select", Json{{"path", faulty}});
  ASSERT_TRUE(ready_with(faulty)) << be_->out();
  const auto request = [&](const std::string& project, int start, int end) {
    Json r = plan(project);
    r["path"] = faulty;
    r["start_note"] = start;
    r["end_note"] = end;
    r["step_size"] = 1;
    r["velocities"] = Json::array({100});
    r["sustain_time"] = 0.2;
    r["release_time"] = 0.1;
    return r;
  };
  for (const std::string road : {"/api/sample", "/api/sample/offline-live", "/api/sample/realtime"}) {
    SCOPED_TRACE(road);
    const auto crash = post("/api/sample", request("Crash" + std::to_string(road.size()), 60, 61));
    ASSERT_EQ(crash.status, 200) << crash.body;
    ASSERT_TRUE(testing::eventually([&] { return plugin_status()["state"] == "error"; }, 10s)) << crash.body;
    const auto next = post(road, request("After" + std::to_string(road.size()), 64, 65));
    ASSERT_EQ(next.status, 200) << next.body;
    const Json done = sse_events(next.body).back();
    ASSERT_EQ(done["type"], "complete") << next.body;
    EXPECT_EQ(done["partial"], false) << done.dump();
    std::set<int> held;
    for (const Json& r : done["regions"])
      if (r["trigger"] != "release") held.insert(r["pitch_keycenter"].get<int>());
    EXPECT_EQ(held, (std::set<int>{64, 65})) << done.dump();
  }
}

// A backend whose batches render in shards.
class ShardedSamplingE2E : public SamplingE2E {
 protected:
  void SetUp() override {
    ::setenv("BRANNOCK_PARALLEL", "1", 1);
    SamplingE2E::SetUp();
    ::unsetenv("BRANNOCK_PARALLEL");
  }
};

// The faulty synth hangs on 63 (and crashes on 61): on every offline road
// a hang ends the run as a crash does, complete and partial, with every take
// it cost a failed job that names the hang and nothing broken mapped. In
// shards the hang and the crash each cost only their own note, however long
// the run waits for the hung shard; a legato layer's transition into the
// note that hangs ends the run the same way.
TEST_F(ShardedSamplingE2E, APluginThatHangsCostsOnlyWhatItDidNotFinish) {
  const std::string faulty = root_ / "search" / "faulty" / fs::path(QM_TEST_FAULTY_BUNDLE).filename();
  fs::create_directories(fs::path(faulty).parent_path());
  fs::copy(QM_TEST_FAULTY_BUNDLE, faulty, fs::copy_options::recursive);
  const std::string into_hang = midi_note_to_name(std::int64_t{60}) + "_to_" + midi_note_to_name(std::int64_t{63});
  struct Case {
    const char* route;
    const char* project;
    int start, end;
    Json parallel;                      // "parallel_render": false keeps a batch serial
    std::set<std::string> only_failed;  // of the held takes; empty: the hang and whatever came after it
    bool legato = false;                // with the upward legato layer
    std::string hung = "63";            // the take that hangs
    int step = 1;
  } cases[] = {
      {"/api/sample", "ShardedHang", 56, 66, true, {"61", "63"}},
      {"/api/sample", "SerialHang", 62, 64, false, {}},
      {"/api/sample/offline-live", "OfflineLiveHang", 62, 64, false, {}},
      // The held 63 hangs in its shard, the transition into it on the
      // selected instance.
      {"/api/sample", "LegatoHang", 54, 75, true, {"63"}, true, into_hang, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    post("/api/plugins/select", Json{{"path", faulty}});
    ASSERT_TRUE(ready_with(faulty)) << be_->out();
    Json request = plan(c.project);
    request["path"] = faulty;
    request["start_note"] = c.start;
    request["end_note"] = c.end;
    request["step_size"] = c.step;
    request["velocities"] = Json::array({100});
    request["sustain_time"] = 0.2;
    request["release_time"] = 0.1;
    request["parallel_render"] = c.parallel;
    if (c.parallel == true) request["parallel_render_workers"] = 2;
    if (c.legato) request["capture_legato_up"] = true;
    const auto reply = post(c.route, request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    ASSERT_FALSE(events.empty());
    const Json& done = events.back();
    ASSERT_EQ(done["type"], "complete") << reply.body;
    EXPECT_EQ(done["partial"], true);
    std::set<std::string> written;
    for (const Json& r : done["regions"]) {
      const std::string wav = r["absolute_path"];
      ASSERT_TRUE(fs::exists(wav)) << wav;
      EXPECT_GT(fs::file_size(wav), 44u) << wav;
      if (r["trigger"] != "release") written.insert(std::to_string(r["pitch_keycenter"].get<int>()));
    }
    std::map<std::string, std::string> failed;
    // A held take is named by its note (its label is the note's name), a
    // legato transition by its label.
    for (const Json& f : done["failed_jobs"]) {
      const std::string label = f["label"].get<std::string>();
      const std::string key =
          label.find("_to_") != std::string::npos ? label : std::to_string(static_cast<int>(f["note"].get<double>()));
      failed[key] = f["error"].get<std::string>();
    }
    ASSERT_TRUE(failed.count(c.hung)) << done["failed_jobs"];
    EXPECT_NE(failed[c.hung].find("hung"), std::string::npos) << failed[c.hung];
    for (int note = c.start; note <= c.end; note += c.step) {
      const std::string label = std::to_string(note);
      EXPECT_NE(written.count(label), failed.count(label)) << label << " written or failed, once: " << done.dump();
    }
    if (!c.only_failed.empty()) {
      std::set<std::string> labels;
      for (const auto& [label, error] : failed)
        if (label.find("_to_") == std::string::npos) labels.insert(label);
      EXPECT_EQ(labels, c.only_failed) << done["failed_jobs"];
    } else {
      EXPECT_TRUE(written.count(std::to_string(c.start))) << done.dump();
    }
    if (c.legato) {
      // The transitions before the one that hung are mapped; it is not.
      std::set<int> transitions;
      for (const Json& r : done["regions"])
        if (r.value("type", "") == "legato_up") transitions.insert(r["targetNote"].get<int>());
      EXPECT_EQ(transitions, (std::set<int>{c.start + c.step, c.start + 2 * c.step})) << done.dump();
    }
  }
}

// The backend and its workers killed (-9) at a random take of a run, then a
// new backend and the same run again: the folder ends as a clean run's, with
// no temporary, no empty or partial take and no numbered second set.
TEST_F(SamplingE2E, ARerunAfterKillsOfTheBackendEndsAsACleanRun) {
  using qm::test::folder_files;
  auto plan_into = [&](const fs::path& out) {
    Json request = plan("Rerun");
    request["output_dir"] = out.string();
    request["start_note"] = 48;
    request["end_note"] = 72;
    request["step_size"] = 2;
    request["velocities"] = Json::array({127});
    return request;
  };
  const fs::path clean = root_ / "out" / "clean";
  const fs::path killed = root_ / "out" / "killed";
  fs::create_directories(clean);
  fs::create_directories(killed);
  const auto clean_reply = post("/api/sample", plan_into(clean));
  ASSERT_EQ(clean_reply.status, 200);
  ASSERT_EQ(sse_events(clean_reply.body).back()["type"], "complete") << clean_reply.body;
  const std::map<std::string, std::string> expected = folder_files(clean);

  std::mt19937 rng(20261231);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample", plan_into(killed));
    const int takes_in = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int i = 0; i < takes_in; ++i) ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
    const std::vector<pid_t> family = qm::test::process_family(be_->pid());
    for (pid_t pid : family) ::kill(pid, SIGKILL);
    (void)be_->wait_exit(15s);
    be_.reset();
    for (pid_t pid : family)
      for (int i = 0; i < 300 && ::kill(pid, 0) == 0 && qm::test::process_state(pid) != 'Z'; ++i)
        std::this_thread::sleep_for(10ms);
    start_backend({root_ / "search"});
    if (HasFatalFailure()) return;
    post("/api/plugins/select", Json{{"path", plugin_}});
    ASSERT_TRUE(ready_with(plugin_)) << be_->out();
  }
  const auto rerun = post("/api/sample", plan_into(killed));
  ASSERT_EQ(rerun.status, 200);
  ASSERT_EQ(sse_events(rerun.body).back()["type"], "complete") << rerun.body;
  qm::test::expect_same_files(folder_files(killed), expected);
}

// The backend and its workers killed (-9) in the middle of a real-time run,
// then a new backend and the same run again: the takes the killed run
// finished stay as they were (a held take with its release take), only the
// others are recorded, and the folder ends with a clean run's names, no
// numbered second set, no record and no debris.
TEST_F(SamplingE2E, AKilledRealtimeRunSentAgainRecordsOnlyWhatItMissed) {
  using qm::test::folder_files;
  auto plan_into = [&](const fs::path& out) {
    Json request = plan("Resumed");
    request["output_dir"] = out.string();
    request["start_note"] = 60;
    request["end_note"] = 72;
    request["step_size"] = 2;
    request["velocities"] = Json::array({127});
    return request;
  };
  const auto names_of = [](const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    return names;
  };
  const fs::path clean = root_ / "out" / "clean";
  const fs::path killed = root_ / "out" / "killed";
  const auto clean_reply = post("/api/sample/realtime", plan_into(clean));
  ASSERT_EQ(clean_reply.status, 200);
  const Json clean_done = sse_events(clean_reply.body).back();
  ASSERT_EQ(clean_done["type"], "complete") << clean_reply.body;
  const std::set<std::string> expected = names_of(folder_files(clean));

  // The whole takes in the killed run's folder: a held take and its release
  // take, both holding their audio under their names. An empty file under a
  // take's name is only its claim, which holds the name while the take waits
  // in its ".part" file to be made durable: a kill then leaves that take to
  // be recorded again, and the next backend sweeps the claim.
  const auto whole_takes = [&] {
    const std::map<std::string, std::string> files = folder_files(killed);
    const auto holds_audio = [&files](const std::string& name) {
      const auto at = files.find(name);
      return at != files.end() && !at->second.empty();
    };
    std::map<std::string, std::string> whole;
    for (const auto& [name, bytes] : files) {
      // A take's two names; a ".part" file beside them is no name of it.
      if (name.find("Samples/") == std::string::npos || !name.ends_with(".wav")) continue;
      const std::size_t rel = name.rfind("_rel.wav");
      const std::string held = rel == std::string::npos ? name : name.substr(0, rel) + ".wav";
      const std::string release = held.substr(0, held.size() - 4) + "_rel.wav";
      if (holds_audio(held) && holds_audio(release)) whole[name] = bytes;
    }
    return whole;
  };
  qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample/realtime", plan_into(killed));
  // Killed once its first take is whole under its names, however long a
  // loaded machine takes to make it durable: the progress line of a take
  // comes once it is written, ahead of its names, which its sync thread
  // gives it later.
  ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
  std::map<std::string, std::string> before_kill;
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       (before_kill = whole_takes()).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(before_kill.empty()) << "no take of the run became whole\n" << reader.seen();
  const std::vector<pid_t> family = qm::test::process_family(be_->pid());
  for (pid_t pid : family) ::kill(pid, SIGKILL);
  (void)be_->wait_exit(15s);
  be_.reset();
  for (pid_t pid : family)
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0 && qm::test::process_state(pid) != 'Z'; ++i)
      std::this_thread::sleep_for(10ms);
  // What the killed backend had sent still reads, up to its close.
  reader.read_to_end();
  ASSERT_EQ(reader.seen().find("\"type\": \"complete\""), std::string::npos) << "the run ended before the kill";
  start_backend({root_ / "search"});
  if (HasFatalFailure()) return;
  post("/api/plugins/select", Json{{"path", plugin_}});
  ASSERT_TRUE(ready_with(plugin_)) << be_->out();
  // Nothing whole before the kill went with it or with the new backend's
  // sweep of the killed run's claims.
  const std::map<std::string, std::string> whole = whole_takes();
  for (const auto& [name, bytes] : before_kill) {
    ASSERT_TRUE(whole.count(name)) << name << " went with the kill";
    EXPECT_TRUE(whole.at(name) == bytes) << name << " changed with the kill";
  }

  const auto rerun = post("/api/sample/realtime", plan_into(killed));
  ASSERT_EQ(rerun.status, 200);
  const auto events = sse_events(rerun.body);
  const Json& done = events.back();
  ASSERT_EQ(done["type"], "complete") << rerun.body;
  EXPECT_EQ(done["partial"], false) << done.dump();
  EXPECT_EQ(done["regions"].size(), clean_done["regions"].size());
  const std::string kept_line = std::to_string(whole.size() / 2) + " take" + (whole.size() == 2 ? "" : "s") +
                                " of an earlier run kept";
  bool said = false;
  for (const Json& e : events) said = said || (e["type"] == "log" && e["message"] == kept_line);
  EXPECT_TRUE(said) << kept_line << "\n" << rerun.body;
  const std::map<std::string, std::string> after = folder_files(killed);
  EXPECT_EQ(names_of(after), expected);
  for (const auto& [name, bytes] : whole) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_TRUE(after.at(name) == bytes) << name << " was recorded again";
  }
}

TEST_F(SamplingE2E, BusyRelayRefusesAndALeavingClientFreesIt) {
  Json big = plan("Long");
  big["start_note"] = 36;
  big["end_note"] = 96;
  big["step_size"] = 1;
  big["velocities"] = Json::array({127});
  const std::string body = to_json_text(big, JsonStyle::Protocol);
  const std::string request = "POST /api/sample HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  {
    namespace net = boost::asio;
    net::io_context ioc;
    auto socket = qm::testing::connect_to(ioc, be_->port());
    net::write(socket, net::buffer(request));
    std::string seen;
    char buf[4096];
    while (seen.find("\"type\": \"progress\"") == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(net::buffer(buf), ec);
      ASSERT_FALSE(ec) << seen;
      seen.append(buf, n);
    }
    auto busy = post("/api/sample/realtime", plan("Second"));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(parse_json(busy.body)["detail"], "A capture is already running");
    socket.close();
  }
  // The run is cancelled and the relay freed: a new run is accepted and ends.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = post("/api/sample", plan("After"));
        if (r.status == 409) return false;
        const auto events = sse_events(r.body);
        return !events.empty() && events.back()["type"] == "complete";
      },
      60s))
      << be_->out();
  // Far fewer takes than planned were made for the abandoned run.
  std::size_t takes = 0;
  for (const auto& p : fs::recursive_directory_iterator(root_ / "out")) {
    takes += p.path().extension() == ".wav" && p.path().string().find("Long") != std::string::npos;
  }
  EXPECT_LT(takes, 61u);
}

// The process ids of this backend's legato workers, read from /proc.
std::vector<pid_t> legato_workers(const std::string& runtime_id) {
  return qm::test::processes_with_arguments({std::string("--qm-worker\0legato", 18), "--qm-runtime=" + runtime_id});
}

Json legato_request(const std::string& plugin, const fs::path& out, int pairs, double sustain) {
  Json list = Json::array();
  for (int i = 0; i < pairs; ++i) list.push_back({{"source", 60 + i}, {"target", 62 + i}});
  return Json{{"path", plugin}, {"output_dir", out.string()}, {"project_name", "Leg"},   {"direction", "up"},
              {"pairs", list},  {"velocities", {127}},        {"sustain_time", sustain}, {"release_time", 0.2}};
}

TEST_F(SamplingE2E, LegatoRunOverHttp) {
  auto reply = post("/api/sample/legato", legato_request(plugin_, root_ / "out", 2, 0.5));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto events = sse_events(reply.body);
  ASSERT_GE(events.size(), 3u) << reply.body;
  EXPECT_EQ(events[0]["message"], "Capturing plugin state for legato\u2026");
  ASSERT_EQ(events.back()["type"], "complete") << reply.body << be_->out();
  const Json& regions = events.back()["regions"];
  ASSERT_EQ(regions.size(), 2u);
  for (const auto& r : regions) {
    const std::string wav = r["absolute_path"];
    const auto [audio, rate] = model::load_audio_as_channel_first(wav);
    const auto pitch = detect_pitch(audio, rate);
    ASSERT_TRUE(pitch.has_value()) << wav;
    EXPECT_NEAR(*pitch, r["targetNote"].get<double>(), 0.25) << wav;
  }

  Json other = legato_request((root_ / "elsewhere.vst3").string(), root_ / "out", 2, 0.5);
  auto refused = sse_events(post("/api/sample/legato", other).body);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "Loaded plugin (" + plugin_ + ") does not match the sampling target.");
  auto empty = sse_events(post("/api/sample/legato", legato_request(plugin_, root_ / "out", 0, 0.5)).body);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]["error"], "No legato pairs provided.");
}

TEST_F(SamplingE2E, LegatoWorkerGoesWithTheClientAndItsDeathIsReported) {
  const std::string runtime_id = "samproutes" + std::to_string(::getpid());
  // The process the worker renders its takes in goes with it.
  const auto takers = [&runtime_id] {
    return qm::test::processes_with_arguments(
        {std::string("--qm-worker\0sampling\0--shard", 28), "--qm-runtime=" + runtime_id});
  };
  {
    qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample/legato",
                                         legato_request(plugin_, root_ / "out", 20, 2.0));
    ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
    EXPECT_EQ(legato_workers(runtime_id).size(), 1u);
    EXPECT_EQ(takers().size(), 1u);
    reader.close();
  }
  EXPECT_TRUE(testing::eventually([&] { return legato_workers(runtime_id).empty() && takers().empty(); }, 15s));

  qm::testing::HttpStreamReader reader(be_->port(), token_, "/api/sample/legato",
                                       legato_request(plugin_, root_ / "out", 20, 2.0));
  ASSERT_TRUE(reader.read_until("\"type\": \"progress\"")) << reader.seen();
  const auto pids = legato_workers(runtime_id);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  reader.read_to_end();
  const auto events = sse_events(reader.seen().substr(reader.seen().find("data: ")));
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "error") << reader.seen();
  // The worker writes its diagnostics as it goes: the error carries its last lines.
  const std::string text = last["error"];
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), 800u);
  EXPECT_EQ(text.find("Legato worker crashed"), std::string::npos) << text;
  EXPECT_TRUE(legato_workers(runtime_id).empty());
  EXPECT_TRUE(testing::eventually([&] { return takers().empty(); }, 15s));
}

// A sharded backend whose test synth logs every instance it makes.
class CountedShardsE2E : public SamplingE2E {
 protected:
  void SetUp() override {
    instance_log_ = fs::temp_directory_path() / ("qm-instances-" + std::to_string(::getpid()) + ".log");
    fs::remove(instance_log_);
    ::setenv("BRANNOCK_PARALLEL", "1", 1);
    ::setenv("QMTEST_SYNTH_INSTANCE_LOG", instance_log_.c_str(), 1);
    SamplingE2E::SetUp();
    ::unsetenv("BRANNOCK_PARALLEL");
    ::unsetenv("QMTEST_SYNTH_INSTANCE_LOG");
  }
  void TearDown() override {
    SamplingE2E::TearDown();
    fs::remove(instance_log_);
  }
  // The instances made since the log was last emptied, and the most that
  // lived at once.
  std::pair<std::size_t, std::size_t> instances_made() {
    std::ifstream in(instance_log_);
    std::set<std::string> made;
    std::set<std::string> alive;
    std::size_t peak = 0;
    for (std::string what, pid, address; in >> what >> pid >> address;) {
      const std::string id = pid + " " + address;
      if (what == "+") {
        made.insert(id);
        alive.insert(id);
      } else {
        alive.erase(id);
      }
      peak = std::max(peak, alive.size());
    }
    return {made.size(), peak};
  }
  fs::path instance_log_;
};

// `parallel_render_workers` in the request is how many plug-in instances
// render the run, at once and in all (the selected instance was made before
// and renders nothing): not a count of the backend's own choosing, which on
// a machine of many processors is one per four takes. `parallel_render`
// false keeps the run on the selected instance.
TEST_F(CountedShardsE2E, TheRequestedWorkersAreThePluginInstancesThatRender) {
  struct Case {
    int takes;
    Json workers;
    Json parallel;
    std::size_t instances;
  } cases[] = {
      {14, 2, nullptr, 2},
      {22, 3, nullptr, 3},
      {14, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.takes) + " takes, workers " + c.workers.dump() + ", parallel " + c.parallel.dump());
    std::ofstream(instance_log_, std::ios::trunc).close();
    Json request = plan("W" + std::to_string(c.takes) + c.parallel.dump());
    request["start_note"] = 48;
    request["end_note"] = 48 + c.takes - 1;
    request["step_size"] = 1;
    request["velocities"] = Json::array({100});
    request["sustain_time"] = 0.2;
    request["release_time"] = 0.1;
    request["parallel_render_workers"] = c.workers;
    if (!c.parallel.is_null()) request["parallel_render"] = c.parallel;
    const auto reply = post("/api/sample", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json done = sse_events(reply.body).back();
    ASSERT_EQ(done["type"], "complete") << reply.body;
    EXPECT_EQ(done["partial"], false) << done.dump();
    std::set<int> held;
    for (const Json& r : done["regions"])
      if (r["trigger"] != "release") held.insert(r["pitch_keycenter"].get<int>());
    EXPECT_EQ(held.size(), static_cast<std::size_t>(c.takes)) << done.dump();
    const auto [made, peak] = instances_made();
    EXPECT_EQ(made, c.instances);
    EXPECT_EQ(peak, c.instances);
  }
}

}  // namespace
}  // namespace qm::sampling
