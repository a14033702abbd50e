// The plug-in host routes in process, against no worker and against a
// stand-in worker that logs the command lines it receives; the capture
// relay guard; and the path refusals of a selection.
#include <gtest/gtest.h>

#include "../sampling/plugin_scratch.hpp"
#include "app/models/request_model.hpp"
#include "http/http_core.hpp"
#include "common/event.hpp"
#include "common/json_text.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "host_control_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "plugins/fx_rack/restore_refusal.hpp"

namespace qm::sampling {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the route functions in process against the module-wide worker slot, standby pool and
// capture relay, which outlive a single case. Each case therefore begins with the slot emptied,
// and what a route sent is judged by the log file that the shell worker wrote.
class HostControlRoutes : public ::testing::Test {
 protected:
  void SetUp() override { reset_live_state(); }
  // The relay is cleared by hand because reset_live_state does not touch it: a queue left claimed
  // by one case would make the next case's claim fail. One lock covers both fields, so that they
  // go together.
  void TearDown() override {
    reset_live_state();
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    relay.queue.reset();
    relay.worker.reset();
  }
  // Puts a fresh shell worker straight into the live slot, without going through a load. The path
  // is derived from the same name ("A" gives /plugins/A.vst3), which is what open_editor is asked
  // for later. A worker already in the slot is replaced without being stopped; the relay case
  // relies on that.
  LiveProc make_current(const std::string& name) {
    auto proc = fake_worker(dir_.path() / (name + ".log"));
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    live.proc = proc;
    live.path = "/plugins/" + name + ".vst3";
    return proc;
  }
  // Reads and parses the log anew at each call, in order of arrival. The worker appends from its
  // own process, so callers poll the size with `eventually` before they index. A log that does not
  // exist yet gives an empty list.
  std::vector<Json> commands(const std::string& name) {
    std::vector<Json> out;
    for (const auto& line : received_lines(dir_.path() / (name + ".log"))) out.push_back(parse_json(line));
    return out;
  }
  ScratchDir dir_;
};

// Turns the outcome of a route into a number: the status of a thrown HttpError, or 200 when the
// call returns. Other exceptions pass through and fail the test. `detail` is written only on a
// refusal, so after a 200 it still holds whatever it held before.
int status_of(const std::function<void()>& call, std::string* detail = nullptr) {
  try {
    call();
  } catch (const http::HttpError& e) {
    if (detail) *detail = e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
    return e.status();
  }
  return 200;
}

// With an empty slot the routes fall into two groups: commands that only mean something to a
// running host answer 409, while gain and tempo are stored and answer "queued".
TEST_F(HostControlRoutes, WithoutAWorkerRoutesRefuseOrQueue) {
  struct Refusal {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Refusal> refusals{
      {"note-on",
       [] {
         note_on_api(Json{{"note", 60}});
       }},
      {"note-off",
       [] {
         note_off_api(Json{{"note", 60}});
       }},
      {"keyswitch",
       [] {
         keyswitch_hold_api(Json{{"notes", {24}}});
       }},
      {"retrigger",
       [] {
         retrigger_api(Json{{"note", 60}});
       }},
      {"control",
       [] {
         control_change_api(Json{{"control", 7}, {"value", 1}});
       }},
      {"panic", [] { panic_api(); }},
      {"monitor",
       [] {
         set_monitor_enabled_api(Json{{"enabled", true}});
       }},
  };
  for (const auto& r : refusals) {
    // Declared inside the loop so that a call that does not throw leaves it empty, rather than
    // showing the text of the refusal before it.
    std::string detail;
    EXPECT_EQ(status_of(r.call, &detail), 409) << r.name;
    EXPECT_EQ(detail, "No ready plugin host is running.") << r.name;
  }

  // A count of 7 is planted first, so the 0 read below shows that the local record is reset even
  // though no worker took the command.
  app::plugin_engine_status().update([](Json& e) { e["underruns"] = 7; });
  EXPECT_EQ(reset_underruns_api(),
            Json::parse(
                R"({"status": "success", "note": "Local underruns counter reset, but host worker was not active."})"));
  EXPECT_EQ(app::plugin_engine_status().get()["underruns"], 0);

  // Both ends of the gain range: 20 is lowered to 12.0 and -100.0 raised to -48.0. The answer
  // carries the clamped value, not the one asked for, and the last one is also found in the meter
  // record.
  EXPECT_EQ(set_plugin_gain(Json{{"gain_db", 20}}), Json::parse(R"({"status": "queued", "gain_db": 12.0})"));
  EXPECT_EQ(set_plugin_gain(Json{{"gain_db", -100.0}}), Json::parse(R"({"status": "queued", "gain_db": -48.0})"));
  EXPECT_EQ(app::plugin_meter_status().get()["gain_db"], -48.0);
  // Numbers that are not finite are refused instead of clamped. NaN compares false with both
  // bounds, so a clamp alone could let it through.
  EXPECT_EQ(status_of([] { set_plugin_gain(Json{{"gain_db", std::nan("")}}); }), 422);
  EXPECT_EQ(status_of([] { set_plugin_tempo(Json{{"tempo", INFINITY}}); }), 422);

  // Tempo is held between 30.0 and 300.0, and a body without one counts as 120.0. The calls run in
  // this order, so 120.0 is what the live state must hold afterwards.
  EXPECT_EQ(set_plugin_tempo(Json{{"tempo", 10}}), Json::parse(R"({"status": "queued", "tempo": 30.0})"));
  EXPECT_EQ(set_plugin_tempo(Json{{"tempo", 500}}), Json::parse(R"({"status": "queued", "tempo": 300.0})"));
  EXPECT_EQ(set_plugin_tempo(Json::object()), Json::parse(R"({"status": "queued", "tempo": 120.0})"));
  {
    std::lock_guard lock(app::live_worker().lock);
    EXPECT_EQ(app::live_worker().tempo, 120.0);
  }
  // The call succeeds without a worker; `sent_to_host` is what tells the caller that nothing was
  // written.
  EXPECT_EQ(set_host_stream_suspended(Json{{"suspended", true}}),
            Json::parse(R"({"status": "success", "suspended": true, "sent_to_host": false})"));

  std::string detail;
  EXPECT_EQ(status_of([] { open_editor(Json{{"path", "/plugins/A.vst3"}}); }, &detail), 409);
  EXPECT_EQ(detail, "Load the plugin successfully before opening its editor.");
  // Neither a worker nor a registered native run exists here, so there is nothing to cancel. The
  // text differs from the 409 of the note routes above.
  EXPECT_EQ(status_of([] { cancel_create_samples(); }, &detail), 409);
  EXPECT_EQ(detail, "No plug-in host is running.");
  EXPECT_EQ(restart_plugin_host_api(),
            Json::parse(R"({"status": "success", "message": "No active plugin to restart"})"));
  EXPECT_EQ(get_plugin_arch("/plugins/A.vst3|class=X"), Json::parse(R"({"x86_only": false})"));
}

// Cancelling sets the events registered for native runs and answers ok although the worker slot is
// empty. Two events are used to show that it does not stop at the first.
TEST_F(HostControlRoutes, CreateCancelStopsNativeRunsWithoutAPluginHost) {
  auto first = std::make_shared<Event>();
  auto second = std::make_shared<Event>();
  app::native_sampling_cancels().add(first);
  app::native_sampling_cancels().add(second);
  EXPECT_EQ(cancel_create_samples(), Json::parse(R"({"ok": true})"));
  EXPECT_TRUE(first->is_set());
  EXPECT_TRUE(second->is_set());
  // The list of events is module-wide and the fixture does not reset it, so the case has to take
  // out what it added.
  app::native_sampling_cancels().remove(first);
  app::native_sampling_cancels().remove(second);
  // Runs that have ended leave nothing to cancel.
  std::string detail;
  EXPECT_EQ(status_of([] { cancel_create_samples(); }, &detail), 409);
  EXPECT_EQ(detail, "No plug-in host is running.");
}

// Eight of the calls below write one line each, so their order fixes the indices 0 to 7 checked at
// the end. A call added in between shifts them.
TEST_F(HostControlRoutes, CommandsReachTheCurrentWorkerInProtocolForm) {
  auto proc = make_current("A");
  EXPECT_EQ(note_on_api(Json{{"note", 60}}), Json::parse(R"({"status": "success"})"));
  retrigger_api(Json{{"note", 62}, {"velocity", 90}});
  ::testing::internal::CaptureStdout();
  // 300 lies above the 0 to 127 of a MIDI controller number, yet it must reach the worker
  // unchanged: the route neither clamps nor refuses it.
  control_change_api(Json{{"control", 300}, {"value", 5}, {"channel", 2}});
  set_monitor_enabled_api(Json{{"enabled", false}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CONTROL CHANGE control=300 value=5 channel=2 sent_to_plugin=True"), std::string::npos) << out;
  EXPECT_NE(out.find("[BUG LOG][BACKEND] PLUGIN MONITOR enabled=False sent_to_plugin=True"), std::string::npos);
  EXPECT_EQ(set_plugin_gain(Json{{"gain_db", 3.5}}), Json::parse(R"({"status": "success", "gain_db": 3.5})"));
  EXPECT_EQ(set_host_stream_suspended(Json{{"suspended", false}})["sent_to_host"], true);
  // open_editor wants the plug-in reported as ready under the very path it is given. make_current
  // fills only the slot, so the status is set by hand, and the .vst4 path is then refused for not
  // matching.
  app::set_plugin_status("ready", "/plugins/A.vst3");
  std::string detail;
  EXPECT_EQ(status_of([] { open_editor(Json{{"path", "/plugins/A.vst4"}}); }, &detail), 409);
  EXPECT_EQ(open_editor(Json{{"path", "/plugins/A.vst3"}}), Json::parse(R"({"status": "success"})"));
  // The shell worker never answers, so the flag cannot wait for a reply from it: it is already set
  // when the route returns.
  EXPECT_TRUE(proc->editor_open.load());
  EXPECT_EQ(cancel_create_samples(), Json::parse(R"({"ok": true})"));

  ASSERT_TRUE(eventually([&] { return commands("A").size() == 8; }));
  const auto sent = commands("A");
  // Compared as protocol text, so the order of keys and the spacing count too. The request gave no
  // velocity; 100 was filled in.
  EXPECT_EQ(to_json_text(sent[0], JsonStyle::Protocol), R"({"type": "note_on", "note": 60, "velocity": 100})");
  // `off_note` is written as null when the request leaves it out, not dropped from the line.
  EXPECT_EQ(to_json_text(sent[1], JsonStyle::Protocol),
            R"({"type": "note_retrigger", "note": 62, "velocity": 90, "off_note": null})");
  EXPECT_EQ(to_json_text(sent[2], JsonStyle::Protocol),
            R"({"type": "control_change", "control": 300, "value": 5, "channel": 2})");
  EXPECT_EQ(sent[3], Json::parse(R"({"type": "set_monitor_enabled", "enabled": false})"));
  EXPECT_EQ(sent[4], Json::parse(R"({"type": "set_gain", "gain_db": 3.5})"));
  // Setting `suspended` to false travels as a command type of its own, not as a flag.
  EXPECT_EQ(sent[5], Json::parse(R"({"type": "resume_stream"})"));
  EXPECT_EQ(sent[6], Json::parse(R"({"type": "open_editor"})"));
  EXPECT_EQ(sent[7], Json::parse(R"({"type": "cancel_render"})"));
}

// A keyswitch hold of a long list, bound from its body as the route binds
// it, reaches the worker note for note, as a short one does.
TEST_F(HostControlRoutes, AKeyswitchHoldSendsEveryNoteItWasSent) {
  make_current("A");
  std::string notes = "[";
  // Gives 0, 37, 74, 111, 20 and so on: values within 0 to 127 that are not sorted, so a lost or
  // moved note shows. The ", " separator is the one the protocol writer uses, which lets the same
  // text be compared with the log below.
  for (int i = 0; i < 5000; ++i) notes += (i ? ", " : "") + std::to_string((i * 37) % 128);
  notes += "]";
  http::Request req;
  req.method = "POST";
  req.body = std::make_shared<http::MemoryBody>(R"({"notes": )" + notes + "}");
  const Json bound = app::bind_request_body("KeyswitchHoldPayload", req);
  // Makes sure the route is handed the packed form; with an ordinary array the case would pass
  // without testing it.
  EXPECT_TRUE(is_packed_integers(bound["notes"]));
  EXPECT_EQ(keyswitch_hold_api(bound), Json::parse(R"({"status": "success"})"));
  EXPECT_EQ(keyswitch_hold_api(Json{{"notes", {24, 25}}}), Json::parse(R"({"status": "success"})"));
  ASSERT_TRUE(eventually([&] { return commands("A").size() == 2; }));
  // Raw lines rather than parsed ones: the packed list has to be written with the same spacing as
  // the short list after it.
  const auto lines = received_lines(dir_.path() / "A.log");
  EXPECT_EQ(lines[0], R"({"type": "keyswitch_hold", "notes": )" + notes + "}");
  EXPECT_EQ(lines[1], R"({"type": "keyswitch_hold", "notes": [24, 25]})");
}

// A claim belongs to the queue that made it. Only that queue can release it, and a cancel goes to
// the worker that was sent the run.
TEST_F(HostControlRoutes, CaptureRelayHasOneClaimantAndCancelsWhereTheRunWent) {
  auto first = std::make_shared<app::EventQueue>();
  auto second = std::make_shared<app::EventQueue>();
  EXPECT_EQ(status_of([] { reject_if_capture_busy(); }), 200);
  ASSERT_TRUE(claim_capture_relay(first));
  EXPECT_FALSE(claim_capture_relay(second));
  std::string detail;
  EXPECT_EQ(status_of([] { reject_if_capture_busy(); }, &detail), 409);
  EXPECT_EQ(detail, "A capture is already running");

  auto a = make_current("A");
  // The worker used here has to be remembered with the run, since the slot holds another one by
  // the time of the cancel.
  ASSERT_TRUE(send_capture_command(first, Json{{"type", "start_capture"}, {"plan", Json::object()}}));
  // Another plug-in becomes current while the run goes on.
  auto b = make_current("B");
  cancel_abandoned_capture();
  ASSERT_TRUE(eventually([&] { return commands("A").size() == 2; }));
  EXPECT_EQ(commands("A")[1], Json::parse(R"({"type": "cancel_render"})"));
  EXPECT_TRUE(received_lines(dir_.path() / "B.log").empty());

  release_capture_relay(second);  // not the claimant: nothing changes
  EXPECT_FALSE(claim_capture_relay(second));
  release_capture_relay(first);
  EXPECT_TRUE(claim_capture_relay(second));
}

TEST_F(HostControlRoutes, CaptureTempoIsClampedIntoThePlan) {
  // Each row holds the plan, the tempo given beside it and the result. A given tempo wins over the
  // plan's: 90 with 140.0 yields 140.0. With neither, the result is empty and the plan gains no
  // key.
  const std::vector<std::tuple<Json, std::optional<double>, std::optional<double>>> cases{
      {Json{{"tempo", 500}}, std::nullopt, 300.0},
      {Json{{"tempo", 10}}, std::nullopt, 30.0},
      {Json{{"tempo", 90}}, 140.0, 140.0},
      {Json::object(), std::nullopt, std::nullopt},
  };
  // Bound by value on purpose: take_capture_tempo writes the clamped tempo into the plan, and the
  // table is const.
  for (auto [plan, given, expected] : cases) {
    EXPECT_EQ(take_capture_tempo(plan, given), expected) << plan.dump();
    if (expected) {
      EXPECT_EQ(plan["tempo"], *expected);
      std::lock_guard lock(app::live_worker().lock);
      EXPECT_EQ(app::live_worker().tempo, expected);
    } else {
      EXPECT_FALSE(plan.contains("tempo"));
    }
  }
}

// Paths are judged against the folders listed in a JSON file in the data folder, so the case
// builds real folders and rewrites that file between checks.
TEST(HostControlRefusals, PathsOutsideTheSearchFoldersOrInsideTheDataFolder) {
  // The search folder may not lie in the temporary folder, where nothing is
  // ever loaded from.
  const fs::path search = qm::testing::plugin_scratch_base() / ("host_control_search_" + std::to_string(::getpid()));
  // Exists on disk but is left out of the list, so its refusal comes from the list and not from a
  // missing bundle. The process id keeps runs side by side apart.
  const fs::path outside = qm::testing::plugin_scratch_base() / ("host_control_outside_" + std::to_string(::getpid()));
  // QUILLMERE_USER_DATA must be set before this runs: getenv gives null otherwise, and no path can
  // be built from that.
  const fs::path data = std::getenv("QUILLMERE_USER_DATA");
  for (const auto& d : {search / "Good.vst3", outside / "Elsewhere.vst3", data / "Unpacked.vst3"}) {
    fs::create_directories(d);
  }
  std::ofstream(search / "notes.txt") << "x";
  // A searched folder moved away whole, with the bundles in it (the only
  // folder listed, in the second case below).
  const fs::path gone = qm::testing::plugin_scratch_base() / ("host_control_gone_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the list is on disk before the
  // first check. The data folder is listed as well, which shows that its own rule refuses it even
  // when it is searched. `gone` is listed but never created.
  std::ofstream(data / "plugin_search_paths.json")
      << "[\"" << search.string() << "\", \"" << data.string() << "\", \"" << gone.string() << "\"]";

  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases{
      {search / "Good.vst3", std::nullopt},
      {outside / "Elsewhere.vst3", plugins::OUTSIDE_SEARCH_FOLDERS_REASON},
      // Gone from a folder that is searched: missing, not outside.
      {search / "Missing.vst3", plugins::MISSING_BUNDLE_REASON},
      {gone / "Gone.vst3", plugins::MISSING_BUNDLE_REASON},
      {gone / "Vendor" / "Gone.vst3", plugins::MISSING_BUNDLE_REASON},
      {search / "notes.txt", plugins::OUTSIDE_SEARCH_FOLDERS_REASON},
      {data / "Unpacked.vst3", plugins::INSIDE_DATA_FOLDER_REASON},
  };
  for (const auto& [path, reason] : cases) EXPECT_EQ(plugins::restore_refusal(path.string(), true), reason) << path;
  // No Good.component was created, yet the answer is the Audio Unit reason and not the missing
  // one.
  EXPECT_EQ(plugins::restore_refusal((search / "Good.component").string(), false),
            std::string(plugins::AUDIO_UNIT_EFFECT_REASON));
  std::ofstream(data / "plugin_search_paths.json") << "[\"" << gone.string() << "\"]";
  EXPECT_EQ(plugins::restore_refusal((gone / "Gone.vst3").string(), true), plugins::MISSING_BUNDLE_REASON);
  std::ofstream(data / "plugin_search_paths.json")
      << "[\"" << search.string() << "\", \"" << data.string() << "\", \"" << gone.string() << "\"]";

  // Selection answers the refusal before any worker is touched, and the
  // load state stays as it was.
  const Json state_before = app::plugin_load_status().get()["state"];
  // Reduces a selection to status and text. {0, "accepted"} equals none of the pairs expected
  // below, so a selection that wrongly goes through fails with a readable message.
  const auto refusal = [](const fs::path& path) -> std::pair<int, std::string> {
    try {
      select_plugin_api(Json{{"path", path.string()}});
    } catch (const http::HttpError& e) {
      return {e.status(), qm::value_text(e.detail())};
    }
    return {0, "accepted"};
  };
  EXPECT_EQ(refusal(outside / "Elsewhere.vst3"),
            std::make_pair(400, std::string("The plug-in was not loaded: ") + plugins::OUTSIDE_SEARCH_FOLDERS_REASON));
  EXPECT_EQ(app::plugin_load_status().get()["state"], state_before);
  // The ending is recognised in upper case and with a slash after it. This refusal also leaves a
  // blacklist record, keyed by the path exactly as given, slash included.
  EXPECT_EQ(refusal("/plugins/Old.VST/"),
            std::make_pair(400,
                           std::string("This is a VST2 plug-in. The audio engine supports VST3 and AudioUnit only.")));
  EXPECT_EQ(app::plugin_load_status().get()["state"], state_before);
  EXPECT_EQ(plugins::blacklist_snapshot()["/plugins/Old.VST/"]["kind"], "unsupported");
  std::error_code ec;
  fs::remove_all(search, ec);
  fs::remove_all(outside, ec);
  // The data folder is not this case's own, so a list left there would steer whatever reads it
  // next.
  fs::remove(data / "plugin_search_paths.json", ec);
}

}  // namespace
}  // namespace qm::sampling
