// The live current-state and real-time sampling streams: readiness refusals, the relay of
// worker messages into events, the idle watchdog, and what is released and
// cancelled on each way out. The worker is a stand-in that logs the command
// lines it receives; the tests feed the claimed relay as the monitor would.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/allowed_roots.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "../../host_control/host_control_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "api/sampling/sampling_routes.hpp"

#include <csignal>

namespace qm::sampling {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Both sides of the readiness comparison use this path: load_ready() publishes it as the loaded
// plug-in and plan() asks for it. A test of a mismatch changes one of the two.
constexpr const char* PLUGIN = "/plugins/Synth.vst3";

// Collects the raw stream; can play a client that leaves at its n-th write
// or one whose connection is gone while the stream is quiet.
class RecordingWriter : public http::StreamWriter {
 public:
  void write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    // Writes are counted only once a limit is set, because the && stops at an empty optional. With
    // leave_at_write(2) the first write is kept, and the second throws before its text is added,
    // so the recorded stream ends with the last event the client really got. The >= makes every
    // later write fail too, as a closed connection would.
    if (fail_at_write_ && ++writes_ >= *fail_at_write_) throw http::ClientDisconnected();
    raw_ += data;
  }
  bool peer_gone() override { return gone_.load(); }
  // This sets the limit without taking the mutex, so it has to be called before the thread that
  // writes is started. go_away() may be called while a run is in progress, since its flag is
  // atomic.
  void leave_at_write(int n) { fail_at_write_ = n; }
  void go_away() { gone_ = true; }
  // Returns a copy made under the lock, so a test can look at the stream while the run's thread is
  // still appending to it.
  std::string raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // Splits the raw text at its blank lines and parses what follows the six characters of "data: ".
  // For "data: {}\n\n" the end is found at 8, two characters are parsed from 6 on, and the next
  // event begins at 10. A stream that holds keep-alive comments fails the framing check here, so
  // such a stream has to be read through raw().
  std::vector<Json> events() const {
    std::vector<Json> out;
    const std::string text = raw();
    std::size_t at = 0;
    while (at < text.size()) {
      EXPECT_EQ(text.compare(at, 6, "data: "), 0) << "bad framing at " << at << ": " << text.substr(at);
      const std::size_t end = text.find("\n\n", at);
      // The loop must stop here: npos plus 2 wraps round to 1 and would send the scan back to the
      // start of the text.
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated event";
        break;
      }
      out.push_back(parse_json(text.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::string raw_;
  std::optional<int> fail_at_write_;
  int writes_ = 0;
  std::atomic<bool> gone_{false};
};

// The live worker, the plug-in status and the capture relay are shared by the whole process, so
// this fixture clears them before and after each test. A typical test calls load_ready(), then
// start(), feeds claimed_relay() with messages as the worker would send them, and calls finish()
// before it reads the events and the logged commands.
class LiveSamplingStream : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    // The run has to end before the shared state is cleared beneath it. A std::thread that is
    // still joinable when it is destroyed would also end the whole test program.
    if (runner_.joinable()) runner_.join();
    reset();
  }
  // Clears the relay as well as the live worker's state. A queue left in the relay would make the
  // next run answer "A capture is already running".
  static void reset() {
    reset_live_state();
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    relay.queue.reset();
    relay.worker.reset();
  }
  // Starts a worker that logs what it receives and publishes it as the loaded plug-in. The process
  // and its path are set together under the lock, and the status turns to "ready" after that, so
  // the status does not announce a worker that is not there yet. Tests that need another status
  // set it after this call, which would overwrite it.
  LiveProc load_ready(const std::string& path = PLUGIN) {
    fs::remove(dir_.path() / "worker.log");  // each worker's commands alone
    auto proc = fake_worker(dir_.path() / "worker.log");
    {
      auto& live = app::live_worker();
      std::lock_guard lock(live.lock);
      live.proc = proc;
      live.path = path;
    }
    app::set_plugin_status("ready", path);
    return proc;
  }
  // Reads the worker's log afresh at each call, so the result grows as the worker receives more.
  // The worker is a process of its own and logs with a delay, which is why tests poll this through
  // eventually() when a command may still be on its way.
  std::vector<Json> commands() {
    std::vector<Json> out;
    for (const auto& line : received_lines(dir_.path() / "worker.log")) out.push_back(parse_json(line));
    return out;
  }
  int cancels() {
    int n = 0;
    // The comparison adds 1 or 0, and a command without a "type" counts as 0.
    for (const auto& c : commands()) n += c.value("type", "") == "cancel_render";
    return n;
  }
  // Returns a shared pointer taken under the relay's lock, or null when no run holds the relay. A
  // test that keeps the pointer keeps the queue alive even after the run has given the relay back.
  static std::shared_ptr<app::EventQueue> claimed_relay() {
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    return relay.queue;
  }
  static Json plan() {
    return Json{{"path", PLUGIN},      {"output_dir", "/tmp/out"}, {"project_name", "Piano"},
                {"sustain_time", 1.0}, {"release_time", 0.5},      {"add_release", true},
                {"tempo", 300}};
  }
  // Starts a run on a thread of its own and waits until it has sent its
  // render command (the relay is claimed and the worker got it).
  // The live render's stream, or with `kind` the relay of that run kind.
  void start(RecordingWriter& out, StreamTiming timing = {}, std::optional<CaptureRun> kind = std::nullopt) {
    // The writer is captured by reference and must outlive the join in finish() or TearDown(). The
    // timing and the kind are copied, since they are parameters of start(), which returns while
    // the run goes on. The departure of a client is caught here because an exception that leaves a
    // thread's function ends the program.
    runner_ = std::thread([&out, timing, kind] {
      try {
        if (kind) relay_capture_run(plan(), std::nullopt, *kind, out, timing);
        else run_live_current_state(plan(), "/api/sample", PLUGIN, out, timing);
      } catch (const http::ClientDisconnected&) {
      }
    });
    // Waits for both conditions, because a message can be put only into a claimed queue and the
    // tests count the commands sent so far. The command looked for is the offline render's: a
    // CaptureRun passed as `kind` must carry that same command type, and the real-time tests start
    // their own thread instead of using this helper.
    ASSERT_TRUE(eventually([&] {
      if (claimed_relay() == nullptr) return false;
      for (const auto& c : commands()) {
        if (c.value("type", "") == "offline_render_live_current_state") return true;
      }
      return false;
    }));
  }
  // Blocks until the run returns, so a test must first give it a reason to end: a terminal
  // message, a dead worker, a departed client or an idle limit. After it the recorded stream no
  // longer changes.
  void finish() { runner_.join(); }
  bool relay_free() { return claimed_relay() == nullptr; }

  ScratchDir dir_;
  std::thread runner_;
};

// A row with two reasons to refuse shows which check wins. Another plug-in's path beats the
// loading state, and with nothing loaded the path text "(none)" beats the missing worker.
TEST_F(LiveSamplingStream, ReadinessRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    Json status;
    bool worker_running;
    std::string expected;
  };
  const std::string none = "Loaded plugin (none) does not match the sampling target. Select the correct plugin first.";
  // An error text that is present but empty is shown as it is, which gives "failed to load: .",
  // while an absent one becomes "unknown error". The last row has the right path and a ready
  // state, so the process itself must be looked at to refuse it.
  const std::vector<Case> cases{
      {"never loaded", app::initial_plugin_load_status(), false, none},
      {"mismatch beats loading", Json{{"state", "loading"}, {"path", "/plugins/Other.vst3"}}, true,
       "Loaded plugin (/plugins/Other.vst3) does not match the sampling target. Select the correct plugin first."},
      {"loading", Json{{"state", "loading"}, {"path", PLUGIN}}, true,
       "Plugin is still loading. Wait for it to become ready before sampling."},
      {"error with empty text", Json{{"state", "error"}, {"path", PLUGIN}, {"error", ""}}, true,
       "Plugin failed to load: . Reload the plugin and try again."},
      {"error without text", Json{{"state", "error"}, {"path", PLUGIN}}, true,
       "Plugin failed to load: unknown error. Reload the plugin and try again."},
      {"ready but worker gone", Json{{"state", "ready"}, {"path", PLUGIN}}, false,
       "No plugin is loaded. Load the plugin first so its current state can be captured for sampling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto proc = load_ready();
    if (!c.worker_running) {
      proc->process->kill();
      // The kill takes effect with a delay. Without this wait the run could still see a living
      // worker and go on to render.
      proc->process->wait_for_exit(5s);
    }
    // This comes after load_ready(), which has just set the status to "ready".
    app::plugin_load_status().set(c.status);
    RecordingWriter out;
    // A refusal returns at once, so the run can be called on the test's own thread. One event in
    // all means that the refusal comes before the log line that opens an accepted run.
    run_live_current_state(plan(), "/api/sample", PLUGIN, out);
    const auto events = out.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "error"}, {"error", c.expected}}));
    EXPECT_TRUE(relay_free());
  }
  reset();
  load_ready();
  EXPECT_EQ(live_readiness_refusal(PLUGIN), std::nullopt);
}

TEST_F(LiveSamplingStream, IdleLimitFollowsTheExpectedTakeLength) {
  struct Case {
    Json plan;
    double expected;
  };
  // The numbers fit three times the take's length plus 20 s, with a floor of 30 s. A take of 10 +
  // 5 s gives 65, one of 40 + 10 s gives 170, and 1 + 0.5 s would give 24.5 and is raised to 30.
  // Release counts unless "add_release" is false, so 10 s alone gives 50. A sustain of 0 counts as
  // one second: with 7 s of release that is 8 s, hence 44.
  const std::vector<Case> cases{
      {{{"sustain_time", 1.0}, {"release_time", 0.5}, {"add_release", true}}, 30.0},
      {{{"sustain_time", 10}, {"release_time", 5}}, 65.0},
      {{{"sustain_time", 40}, {"release_time", 10}}, 170.0},  // a long take is not capped
      {{{"sustain_time", 10}, {"release_time", 5}, {"add_release", false}}, 50.0},
      {{{"sustain_time", 0}, {"release_time", 7}}, 44.0},
      {{{"sustain_time", nullptr}, {"release_time", nullptr}}, 30.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(live_render_idle_timeout(c.plan), c.expected) << c.plan.dump();
}

TEST_F(LiveSamplingStream, RelaysACompleteRunAndFreesTheRelay) {
  load_ready();
  RecordingWriter out;
  start(out);
  auto relay = claimed_relay();
  ASSERT_NE(relay, nullptr);
  // Six messages go in and four come out. The take-step log line is held back at the default
  // level, and the "state" message does not belong to the stream. The log whose message is the
  // number 42 is passed on unchanged, so a message that is not text must not break the filter for
  // log lines.
  relay->put(Json{{"type", "capture_progress"}, {"current", 1}, {"total", 6}, {"peak_db", -3.5}});
  relay->put(Json{{"type", "capture_progress"}, {"current", 2}, {"total", 6}, {"error", "render failed"}});
  relay->put(Json{{"type", "log"}, {"message", "[KONTAKT AUTOSAMPLE PERF]  rendering C4 "}});
  relay->put(Json{{"type", "log"}, {"message", 42}});
  relay->put(Json{{"type", "state"}, {"raw_state", "xyz"}});
  const Json regions = Json::array({Json{{"sample", "Piano_C4_v127.wav"}, {"pitch_keycenter", 60}}});
  relay->put(
      Json{{"type", "capture_complete"}, {"sfz_path", "/tmp/out/Piano.sfz"}, {"regions", regions}, {"partial", 1}});
  finish();

  // The ellipsis travels escaped, with the standard separators.
  EXPECT_EQ(out.raw().rfind("data: {\"type\": \"log\", \"message\": \"Offline render on live plugin_host_worker "
                            "instance (same object as editor; no reload, no reset)\\u2026\"}\n\n",
                            0),
            0u)
      << out.raw();
  // The worker's per-take step line is the debug level's: not streamed.
  const auto events = out.events();
  // The opening log line, two progress events, the log with 42 and the completion.
  ASSERT_EQ(events.size(), 5u) << out.raw();
  EXPECT_EQ(events[1], (Json{{"type", "progress"},
                             {"current", 1},
                             {"total", 6},
                             {"note_name", ""},
                             {"velocity", 0},
                             {"peak_db", -3.5},
                             {"clipped", nullptr}}));
  // A failed take's progress gives the failure and its reason.
  EXPECT_EQ(events[2], (Json{{"type", "progress"},
                             {"current", 2},
                             {"total", 6},
                             {"note_name", ""},
                             {"velocity", 0},
                             {"peak_db", nullptr},
                             {"clipped", nullptr},
                             {"failed", true},
                             {"error", "render failed"}}));
  EXPECT_EQ(events[3]["message"], 42);
  // The worker sent only the path, the regions and a "partial" of 1. The event repeats the regions
  // as "samples", turns the number into true and fills in the rest, with "success" true although
  // the worker did not say so.
  EXPECT_EQ(events[4], (Json{{"type", "complete"},
                             {"sfz_path", "/tmp/out/Piano.sfz"},
                             {"regions", regions},
                             {"samples", regions},
                             {"layers", nullptr},
                             {"success", true},
                             {"failed_jobs", Json::array()},
                             {"partial", true},
                             {"cancelled", false},
                             {"warnings", Json::array()}}));

  // The tempo went out before the render, whose plan carries it.
  const auto sent = commands();
  // Exactly two commands: nothing else reached the worker, before or after the render.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Json{{"type", "set_tempo"}, {"tempo", 300.0}}));
  EXPECT_EQ(sent[1]["type"], "offline_render_live_current_state");
  EXPECT_EQ(sent[1]["plan"]["tempo"], 300.0);
  EXPECT_TRUE(relay_free());
  EXPECT_EQ(cancels(), 0);
}

// The worker's complete record reaches the route as the text it wrote,
// and the event relayed from it is the one relayed from the record read,
// byte for byte; a record whose text cannot be vouched for is read, and one
// that is no JSON is skipped as an unreadable line is.
TEST_F(LiveSamplingStream, ACompleteRecordPassedOnAsTextGivesTheEventOfTheRecordRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These values could change their spelling if they were parsed and written again: a letter
  // outside ASCII, a long fraction, a 0.0 that might become 0, an empty object, and a NaN, for
  // which standard JSON has no literal.
  const Json region = {{"sample", "Samples/Fl\u00fbte_C4_v127.wav"},
                       {"pitch_keycenter", 60},
                       {"peak_db", -17.993674798358104},
                       {"rms_db", nan},
                       {"volume", 0.0},
                       {"loop_start", nullptr},
                       {"tags", Json::array({"a", Json::object()})}};
  const Json regions = Json::array({region, region});
  // The record as the batch writes it: "success" before the regions, the
  // takes twice, a member the event leaves out, and the run's warnings
  // (what its takes' files hold that they should not), which it keeps.
  Json full = Json::object();
  full["type"] = "capture_complete";
  full["sfz_path"] = "/tmp/out/Fl\u00fbte.sfz";
  full["success"] = true;
  full["regions"] = regions;
  full["samples"] = regions;
  full["layers"] = Json::array({"Sustain_RR1", "Release_RR1"});
  full["failed_jobs"] = Json::array({Json{{"note", 61}, {"error", "boom \"quoted\""}}});
  full["partial"] = true;
  full["cancelled"] = false;
  full["ambience_files"] = Json::array();
  full["warnings"] = Json::array({"late"});
  const struct {
    const char* name;
    Json record;
  } cases[] = {
      {"as the batch writes it", full},
      {"bare", Json{{"type", "capture_complete"}}},
      {"null members", Json{{"type", "capture_complete"},
                            {"sfz_path", nullptr},
                            {"regions", nullptr},
                            {"layers", nullptr},
                            {"partial", nullptr},
                            {"cancelled", true}}},
      // Flags that are not plain: the record is read.
      {"numeric flags", Json{{"type", "capture_complete"}, {"regions", regions}, {"partial", 1}, {"cancelled", "no"}}},
  };
  // Plays one complete run on a new worker with whatever `feed` puts into its queue and returns
  // the terminal event as raw text. Two calls can then be compared byte for byte. It also checks
  // that the relay was freed and nothing was cancelled, so each way of sending the record is held
  // to the same ending.
  auto relayed = [this](const std::function<void(app::EventQueue&)>& feed) {
    reset();
    load_ready();
    RecordingWriter out;
    start(out);
    feed(*claimed_relay());
    finish();
    EXPECT_TRUE(relay_free());
    EXPECT_EQ(cancels(), 0);
    const std::string raw = out.raw();
    // The search runs from the end, so the opening log line is dropped and the last event remains,
    // blank line included.
    return raw.substr(raw.rfind("data: "));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same record is sent in two forms: here as a JSON object, and below as a JSON string that
    // holds the record's text. The kind of the queued value is what tells the route which of the
    // two it got.
    const std::string read = relayed([&](app::EventQueue& q) { q.put(c.record); });
    const std::string text = to_json_text(c.record, JsonStyle::Protocol);
    EXPECT_EQ(relayed([&](app::EventQueue& q) { q.put(Json(text)); }), read);
    // The six characters skipped are the "data: " in front of the JSON.
    EXPECT_EQ(parse_json(read.substr(6))["type"], "complete");
    EXPECT_EQ(parse_json(read.substr(6))["warnings"], c.record.value("warnings", Json::array()));
  }
  // Megabytes of takes, as a run of a few hundred sends them.
  Json many = full;
  many["regions"] = Json::array();
  // With "samples" repeating "regions", the text names a thousand takes.
  for (int i = 0; i < 500; ++i) many["regions"].push_back(region);
  many["samples"] = many["regions"];
  const std::string read = relayed([&](app::EventQueue& q) { q.put(many); });
  EXPECT_EQ(relayed([&](app::EventQueue& q) { q.put(Json(to_json_text(many, JsonStyle::Protocol))); }), read);
  // A text cut short is no record: the run goes on to the next one.
  EXPECT_EQ(relayed([&](app::EventQueue& q) {
              const std::string text = to_json_text(full, JsonStyle::Protocol);
              // Half of the text cannot be parsed as JSON. The intact record queued after it must
              // still be reached, and the run must end with the very event that the intact record
              // gives alone.
              q.put(Json(text.substr(0, text.size() / 2)));
              q.put(full);
            }),
            relayed([&](app::EventQueue& q) { q.put(full); }));
}

// These errors come from the worker itself, which has already given up the render, so a cancel
// would have nothing to stop. An error message without a text gets a fixed one.
TEST_F(LiveSamplingStream, TerminalWorkerErrorsSendNoCancel) {
  struct Case {
    Json message;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{{"type", "capture_error"}, {"error", "All 3 capture job(s) failed. First error: boom"}},
       "All 3 capture job(s) failed. First error: boom"},
      {{{"type", "capture_error"}}, "Offline live render failed."},
  };
  for (const auto& c : cases) {
    reset();
    load_ready();
    RecordingWriter out;
    start(out);
    claimed_relay()->put(c.message);
    finish();
    const auto events = out.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Json{{"type", "error"}, {"error", c.expected}}));
    EXPECT_TRUE(relay_free());
    EXPECT_EQ(cancels(), 0);
  }
}

TEST_F(LiveSamplingStream, AClientThatLeavesCancelsExactlyOnce) {
  // Leaving while an event is written, and leaving while the stream is
  // quiet (noticed at the next poll).
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "mid-write");
    reset();
    load_ready();
    RecordingWriter out;
    // The first write is the opening log line, which start() lets through. The second is the
    // progress event put below, so the client leaves in the middle of the relay.
    if (!quiet) out.leave_at_write(2);
    start(out, StreamTiming{0.05, 5.0, std::nullopt});
    if (quiet) {
      out.go_away();
    } else {
      claimed_relay()->put(Json{{"type", "capture_progress"}, {"current", 1}, {"total", 2}});
    }
    finish();
    EXPECT_TRUE(relay_free());
    // The cancel has to travel to another process and into its log, so it is awaited and not read
    // at once. eventually() returns at the first cancel it sees; the pause after it gives a second
    // one time to arrive before the exact count is taken.
    EXPECT_TRUE(eventually([&] { return cancels() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cancels(), 1);
  }
}

TEST_F(LiveSamplingStream, WorkerExitEndsTheRunWithoutCancel) {
  auto proc = load_ready();
  RecordingWriter out;
  start(out, StreamTiming{0.05, 5.0, std::nullopt});
  // No message announces this end, so the run must notice the dead process by itself while its
  // queue is empty.
  proc->process->kill();
  finish();
  const auto events = out.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Json{{"type", "error"}, {"error", "Plugin host stopped during render."}}));
  EXPECT_TRUE(relay_free());
  EXPECT_EQ(cancels(), 0);
}

TEST_F(LiveSamplingStream, AnotherSelectionDoesNotEndARunThatIsStillSending) {
  auto first = load_ready();
  RecordingWriter out;
  start(out, StreamTiming{0.05, 5.0, std::nullopt});
  // A new selection parks the first worker elsewhere; the run keeps going
  // because its own worker is still alive.
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    // This empties the live slot only; `first` still holds the process.
    live.proc.reset();
  }
  // A run that watched the live slot, and not the worker it began with, would have ended during
  // this pause. The completion fed next would then not become the second event.
  std::this_thread::sleep_for(200ms);
  claimed_relay()->put(Json{{"type", "capture_complete"}});
  finish();
  const auto events = out.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "complete");
  // A completion without regions gives empty arrays and not null, so a client can loop over them
  // without a check.
  EXPECT_EQ(events[1]["regions"], Json::array());
  EXPECT_EQ(events[1]["samples"], Json::array());
  // The live slot no longer refers to this worker, so the test ends it itself.
  first->process->kill();
}

// A run kind that does not restart a stuck worker (the live render does,
// against a real worker elsewhere): the watchdog cancels and keeps it.
TEST_F(LiveSamplingStream, WatchdogReportsThePhaseAndCancels) {
  load_ready();
  RecordingWriter out;
  CaptureRun kind;
  // This has to be the command that start() waits for, or the wait would fail before the watchdog
  // is tried at all.
  kind.command_type = "offline_render_live_current_state";
  kind.start_message = "Offline render";
  kind.waiting_reports = true;
  // The last value is the idle limit, which the error text repeats as 0.7s. The 0.2 s before it is
  // short enough for waiting reports to appear well before that limit.
  start(out, StreamTiming{0.05, 0.2, 0.7}, kind);
  auto relay = claimed_relay();
  // Long enough for a report that still says "starting"; the message that changes the phase comes
  // after it.
  std::this_thread::sleep_for(300ms);
  // At the default level this line is not streamed, but the text behind its tag becomes the phase.
  // The later waiting reports and the error name "note 3 of 6", while the tag appears in no event.
  relay->put(Json{{"type", "log"}, {"message", "[KONTAKT AUTOSAMPLE PERF] note 3 of 6"}});
  finish();
  const auto events = out.events();
  // At least the opening line, two waiting reports, the watchdog's log line and the error.
  ASSERT_GE(events.size(), 5u) << out.raw();
  // Waiting reports before and after the phase changed.
  std::vector<std::string> waiting;
  for (const auto& e : events) {
    const std::string m = e.value("message", "");
    if (m.rfind("[CREATE SAMPLES] waiting ", 0) == 0) waiting.push_back(m);
  }
  ASSERT_GE(waiting.size(), 2u) << out.raw();
  EXPECT_NE(waiting.front().find("phase=starting"), std::string::npos) << waiting.front();
  EXPECT_NE(waiting.back().find("phase=note 3 of 6"), std::string::npos) << waiting.back();
  // The error ends the stream: a client stops at its terminal event.
  const Json& error = events.back();
  EXPECT_EQ(error["type"], "error");
  const std::string reason = error["error"];
  // The elapsed seconds vary with the machine's load, so the text is checked on both sides of that
  // number and not as a whole.
  EXPECT_EQ(reason.rfind("[CREATE SAMPLES] timeout/retry reason no backend progress for ", 0), 0u) << reason;
  EXPECT_NE(reason.find("s during note 3 of 6; watchdog limit 0.7s"), std::string::npos) << reason;
  EXPECT_EQ(events[events.size() - 2],
            (Json{{"type", "log"},
                  {"message", "[CREATE SAMPLES] watchdog fired: render cancelled, keeping the plug-in host "
                              "alive"}}));
  // The stream never names another format's engine.
  for (const auto& e : events) EXPECT_EQ(e.dump().find("KONTAKT"), std::string::npos) << e.dump();
  EXPECT_TRUE(relay_free());
  EXPECT_TRUE(eventually([&] { return cancels() == 1; }));
}

// What the stream shows of a worker's log lines: its diagnostics (steps and
// times per take, the host's and engine's lifecycle, the render check) at the
// debug level only and under this program's names; another format's lines
// never; the rest as they are.
// A run whose take did not finish says what the restart of its host found:
// a host that finds no audio output now means the audio server went away
// (named, with what to do, and no hang blamed on the plug-in); a reload is
// said to have worked only when it did.
TEST(StuckRunAnswer, SaysWhatTheRestartFoundAndNeverAReloadThatFailed) {
  const std::string no_output =
      "Failed to start audio stream: No audio output: start an audio server (the README's JACK line) and select "
      "again";
  // Every case but the lost audio server starts its error with this sentence. The 30 and the phase
  // in it come from the arguments passed in the loop, and 30.0 is written without its fraction.
  const std::string hang = "The plug-in did not finish a take within 30 s (during rendering): it appears to hang.";
  const struct {
    const char* what;
    bool restarted;
    Json reload;
    std::string error;
    // An empty value stands for the usual reason, which the loop builds from the hang sentence.
    // Only the lost audio server gives its takes a reason of their own.
    std::string take_reason;
  } cases[] = {
      {"audio server gone", true, Json{{"state", "error"}, {"error", no_output}},
       "No take finished within 30 s (during rendering): the audio output stopped during the run, and the plug-in "
       "host, started again, finds none now (" +
           no_output +
           "). Start an audio server (the README's JACK line), select the plug-in again and send the run again; the "
           "takes finished before are kept.",
       "the audio output stopped during the run before this take was finished"},
      {"reloaded", true, Json{{"state", "ready"}},
       hang + " The run was stopped and the plug-in host restarted with the plug-in reloaded.", ""},
      {"reload failed", true, Json{{"state", "error"}, {"error", "the bundle is gone"}},
       hang + " The run was stopped; the plug-in host was restarted but could not load the plug-in again: the "
              "bundle is gone",
       ""},
      {"still loading", true, Json{{"state", "loading"}},
       hang + " The run was stopped and the plug-in host restarted; it is still loading the plug-in (GET "
              "/api/plugins/status says when it is ready).",
       ""},
      {"not restarted", false, Json::object(), hang + " The run was stopped and the stuck plug-in host stopped.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StuckRunAnswer answer = stuck_run_answer(30.0, "rendering", c.restarted, c.reload);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.take_reason, c.take_reason.empty()
                                      ? "the plug-in hung during the run (" + hang + ") before this take was finished"
                                      : c.take_reason);
    if (c.error.find("reloaded") == std::string::npos) {
      EXPECT_EQ(answer.error.find("reloaded"), std::string::npos) << answer.error;
    }
  }
}

TEST(SamplingStreamLog, DiagnosticsAreTheDebugLevelsAndOtherFormatsAreNeverSent) {
  const struct {
    const char* line;
    // An empty optional means that the line is not sent. That differs from an empty text, and a
    // row that is empty at both levels is dropped whatever the level is.
    std::optional<std::string> shown;  // at the default level
    std::optional<std::string> debug;  // at the debug level
  } cases[] = {
      {"[KONTAKT AUTOSAMPLE PERF] note start C4", std::nullopt, "[CREATE SAMPLES STEP] note start C4"},
      {"[KONTAKT HOST] transport stop done", std::nullopt, "[PLUGIN HOST] transport stop done"},
      {"[KONTAKT ENGINE LIFECYCLE] before create samples: x", std::nullopt, "[PLUGIN ENGINE] before create samples: x"},
      {"LIVE VST RENDER CHECK\n- same instance: True", std::nullopt, "RENDER CHECK\n- same instance: True"},
      {"[KONTAKT NKI] bank parsed", std::nullopt, std::nullopt},
      {"Rendered 3 of 6 takes", "Rendered 3 of 6 takes", "Rendered 3 of 6 takes"},
      {"[CREATE SAMPLES] waiting 2.0s", "[CREATE SAMPLES] waiting 2.0s", "[CREATE SAMPLES] waiting 2.0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(streamed_log_line(c.line), c.shown);
    set_log_detail(true);
    EXPECT_EQ(streamed_log_line(c.line), c.debug);
    // The detail level is shared by the whole program. It must be switched back before the next
    // row checks the default level, and so that later tests do not run at the debug level.
    set_log_detail(false);
  }
}

TEST_F(LiveSamplingStream, ALostClaimLeavesTheOtherRunAlone) {
  load_ready();
  auto other = std::make_shared<app::EventQueue>();
  // Plays another run that holds the relay. The run below must fail to claim it, send nothing to
  // the worker, not even the tempo, and leave this same queue in place; clearing the relay on its
  // way out would cut off the other run.
  ASSERT_TRUE(claim_capture_relay(other));
  RecordingWriter out;
  run_live_current_state(plan(), "/api/sample", PLUGIN, out);
  EXPECT_EQ(out.events(), (std::vector<Json>{Json{{"type", "error"}, {"error", "A capture is already running"}}}));
  EXPECT_EQ(claimed_relay(), other);
  EXPECT_TRUE(commands().empty());
  // And the route refuses before any stream opens.
  try {
    // Here the refusal is an exception and not an event, so the client gets status 409 and no
    // stream. The check inside the run is still needed, since another run can claim the relay
    // between the route's answer and the start of its stream.
    stream_live_current_state_sampling(plan(), "/api/sample");
    ADD_FAILURE() << "no refusal";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.detail(), "A capture is already running");
  }
}

TEST_F(LiveSamplingStream, AnUnwritableWorkerFreesTheRelayBeforeTheError) {
  // A worker that closed its standard input but still runs.
  auto proc = spawn_live_worker({"/bin/sh", "-c", "exec 0<&-; sleep 30", "--qm-worker", "plugin_host"});
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    live.proc = proc;
    live.path = PLUGIN;
  }
  app::set_plugin_status("ready", PLUGIN);
  // Gives the shell time to close its input. A command written before that could still be accepted
  // by the pipe, and the error would not appear.
  std::this_thread::sleep_for(100ms);
  RecordingWriter out;
  run_live_current_state(plan(), "/api/sample", PLUGIN, out);
  const auto events = out.events();
  ASSERT_EQ(events.size(), 2u) << out.raw();
  EXPECT_EQ(events[1], (Json{{"type", "error"}, {"error", "Plugin host is not available."}}));
  EXPECT_TRUE(relay_free());
}

// The run's workspace is an allowed root as soon as the route accepts the
// run, and the roots' file names it by the time the worker has the run's
// command, before any event of the run; an answer that goes unsent writes
// it too.
TEST_F(LiveSamplingStream, TheWorkspaceRootIsWrittenByTheTimeTheWorkerHasTheRun) {
  // The installed roots are shared by the process, so they are kept here and put back at the end
  // of the test.
  const std::shared_ptr<app::AllowedRoots> before = app::allowed_roots();
  const std::filesystem::path file = dir_.path() / "roots.json";
  auto roots = std::make_shared<app::AllowedRoots>(file.string(), (dir_.path() / "legacy.json").string());
  app::install_allowed_roots(roots);
  // Looks for the folder as a JSON string, quotes included. The escapes then match those in the
  // file, and a longer path that merely begins with this folder is not taken for it.
  auto file_names = [&file](const std::filesystem::path& folder) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(to_json_text(Json(folder.string()), JsonStyle::Protocol)) != std::string::npos;
  };
  // The scratch directory may be reached through a symbolic link, so it is resolved first to
  // compare equal with the stored path. The folders themselves do not have to exist.
  const std::filesystem::path unsent = std::filesystem::weakly_canonical(dir_.path()) / "unsent";
  const std::filesystem::path run = std::filesystem::weakly_canonical(dir_.path()) / "run";
  {
    Json p = plan();
    p["output_dir"] = unsent.string();
    // No plug-in is loaded at this point and the route still accepts the request: readiness is
    // checked when the stream runs, and refused there as an event. The root is already allowed
    // when the route returns.
    http::Response answer = stream_live_current_state_sampling(p, "/api/sample");
    EXPECT_TRUE(roots->inside(unsent.string()));
  }
  // The answer was destroyed at the end of the block above without being streamed. Its folder must
  // be in the file all the same.
  EXPECT_TRUE(file_names(unsent));

  load_ready();
  Json p = plan();
  p["output_dir"] = run.string();
  http::Response answer = stream_live_current_state_sampling(p, "/api/sample");
  EXPECT_TRUE(roots->inside(run.string()));
  RecordingWriter out;
  // The answer and the writer are borrowed by the thread, so finish() has to be called before
  // either goes out of scope.
  runner_ = std::thread([&answer, &out] {
    try {
      answer.stream(out);
    } catch (const http::ClientDisconnected&) {
    }
  });
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : commands())
      if (c.value("type", "") == "offline_render_live_current_state") return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return file_names(run); }));
  // No event of the run was relayed before it.
  EXPECT_EQ(out.events().size(), 1u) << out.raw();
  claimed_relay()->put(Json{{"type", "capture_complete"}});
  finish();
  EXPECT_EQ(out.events().back()["type"], "complete");
  EXPECT_TRUE(file_names(run));
  app::install_allowed_roots(before);
}

TEST_F(LiveSamplingStream, ProjectNamesThatLeaveTheirFolderAreRefused) {
  // The spaces around ".." do not hide it, so the name is judged trimmed. The name with a NUL is
  // built with its length, because the literal alone would end at the NUL and arrive as "a".
  for (const std::string& name :
       std::vector<std::string>{"a/b", "a\\b", "..", " .. ", std::string("a\0b", 3), "a\nb", "a\rb"}) {
    Json p = plan();
    p["project_name"] = name;
    try {
      stream_live_current_state_sampling(p, "/api/sample");
      ADD_FAILURE() << "accepted " << Json(name).dump();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422) << Json(name).dump();
    }
  }
  // Two dots inside a name are harmless; the name is refused when it consists of them or holds a
  // separator or one of the control characters above.
  EXPECT_NO_THROW(require_plain_project_name(Json{{"project_name", "Grand Piano v2..final"}}));
}

// ---------------------------------------------------------------------------
// Real-time capture

Json realtime_request(Json fields) {
  Json raw{{"path", PLUGIN},      {"output_dir", "/tmp/out"}, {"project_name", "Piano"}, {"sustain_time", 1.0},
           {"release_time", 0.5}, {"sample_rate", 44100},     {"trim_silence", false},   {"trim_threshold", -60.0}};
  // Given fields replace the defaults of the same name. The binding then fills in the remaining
  // members and refuses values out of range, so a test that needs such a value has to set it on
  // the bound result.
  for (auto& [k, v] : fields.items()) raw[k] = v;
  return app::bind_model("RealtimeSamplePayload", raw);
}

std::vector<std::string> column(const Json& jobs, const char* key) {
  std::vector<std::string> out;
  // Values that are not text are turned into their JSON text, so one helper serves any column. The
  // key must be present in all jobs, as a const lookup does not add it.
  for (const auto& j : jobs) out.push_back(j[key].is_string() ? j[key].get<std::string>() : j[key].dump());
  return out;
}

TEST(RealtimePlan, NormalJobsThenLegatoUpThenDown) {
  // Notes 48, 60 and 72 at one velocity give three normal takes, then two transitions upwards and
  // two downwards: seven jobs. The order matters, because the checks below address the jobs by
  // index.
  const Json plan = build_realtime_plan(realtime_request({{"start_note", 48},
                                                          {"end_note", 72},
                                                          {"step_size", 12},
                                                          {"velocities", {100}},
                                                          {"sample_rate", 44100},
                                                          {"capture_legato_up", true},
                                                          {"capture_legato_down", true},
                                                          {"legato_pre_trigger_ms", 0},
                                                          {"legato_overlap_ms", nullptr},
                                                          {"legato_source_velocity", 0},
                                                          {"input_gain_db", 0}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : plan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"output_dir", "project_name", "sample_rate", "bit_depth", "channels",
                                            "sustain_time", "release_time", "add_release", "trim_silence",
                                            "trim_threshold", "use_zero", "input_gain_db", "pre_trigger_ms",
                                            "overlap_ms", "source_velocity", "jobs"}));
  // The worker's engine rate, not the request's.
  EXPECT_EQ(plan["sample_rate"], app::live_worker().current_sample_rate);
  // A pre-trigger of 0 and an overlap of null both give way to defaults, 80 and 60 ms, while a
  // source velocity of 0 is raised to 1. A 0 sent by a client therefore does not mean "none" for
  // these fields.
  EXPECT_EQ(plan["pre_trigger_ms"], 80);
  EXPECT_EQ(plan["overlap_ms"], 60);
  EXPECT_EQ(plan["source_velocity"], 1);
  EXPECT_EQ(plan["input_gain_db"], 0.0);
  EXPECT_EQ(plan["add_release"], true);

  const Json& jobs = plan["jobs"];
  EXPECT_EQ(column(jobs, "kind"),
            (std::vector<std::string>{"normal", "normal", "normal", "legato", "legato", "legato", "legato"}));
  EXPECT_EQ(column(jobs, "label"),
            (std::vector<std::string>{"C3", "C4", "C5", "C3->C4", "C4->C5", "C4->C3", "C5->C4"}));
  const auto names = column(jobs, "output_filename");
  // The first three names belong to the normal takes and are skipped. A legato file is named after
  // the note it arrives at, so C3->C4 becomes LegUp_C4.
  const std::vector<std::string> legato_names(names.begin() + 3, names.end());
  EXPECT_EQ(legato_names, (std::vector<std::string>{"LegUp_C4_v-100.wav", "LegUp_C5_v-100.wav", "LegDwn_C3_v-100.wav",
                                                    "LegDwn_C4_v-100.wav"}));
  EXPECT_EQ(jobs[0].size(), 13u);
  EXPECT_EQ(jobs[0]["note"], 48);
  EXPECT_EQ(jobs[0]["velocity"], 100);
  EXPECT_EQ(jobs[0]["replace_existing"], false);
  // Legato jobs have a different set of members from normal ones, and "replace_existing" is not
  // among them.
  EXPECT_EQ(jobs[3].size(), 11u);
  EXPECT_FALSE(jobs[3].contains("replace_existing"));
  // The last job is C5->C4, so the higher note is the source.
  EXPECT_EQ(jobs[6]["source"], 72);
  EXPECT_EQ(jobs[6]["target"], 60);
  EXPECT_EQ(jobs[6]["direction"], "down");
}

TEST(RealtimePlan, RoundRobinsSingleRootsAndReplacement) {
  // Round robins name their legato takes; the labels carry no mark.
  const Json rr = build_realtime_plan(realtime_request({{"start_note", 51},
                                                        {"end_note", 63},
                                                        {"step_size", 12},
                                                        {"velocities", {64}},
                                                        {"round_robins", 3},
                                                        {"capture_legato_down", true}}));
  std::vector<std::string> legato;
  for (const auto& j : rr["jobs"]) {
    if (j["kind"] == "legato")
      legato.push_back(j["output_filename"].get<std::string>() + " " + j["label"].get<std::string>());
  }
  // Notes 51 and 63 are D#3 and D#4, which leaves one downward transition, recorded three times.
  // The suffix keeps the three files apart; with a single round robin, as in the test before,
  // there is none.
  EXPECT_EQ(legato, (std::vector<std::string>{"LegDwn_D#3_v-64_rr1.wav D#4->D#3", "LegDwn_D#3_v-64_rr2.wav D#4->D#3",
                                              "LegDwn_D#3_v-64_rr3.wav D#4->D#3"}));
  // One root: no transition at all; a replacing request marks every normal job.
  const Json one = build_realtime_plan(realtime_request({{"start_note", 60},
                                                         {"end_note", 60},
                                                         {"velocities", {90, 127}},
                                                         {"capture_legato_up", true},
                                                         {"capture_legato_down", true},
                                                         {"replace_existing", true}}));
  EXPECT_EQ(column(one["jobs"], "kind"), (std::vector<std::string>{"normal", "normal"}));
  for (const auto& j : one["jobs"]) EXPECT_EQ(j["replace_existing"], true);
}

TEST(RealtimePlan, IdleLimitCountsTheLongestNote) {
  // The same rule as for the offline limit, with the pre-trigger added to the note: 10 + 5 + 1 s
  // gives 3 * 16 + 20 = 68. Without release or pre-trigger 10 s gives 50, and 1 s would give 23
  // and is raised to 30.
  EXPECT_DOUBLE_EQ(realtime_idle_timeout(Json{
                       {"sustain_time", 10.0}, {"release_time", 5.0}, {"add_release", true}, {"pre_trigger_ms", 1000}}),
                   68.0);
  EXPECT_DOUBLE_EQ(realtime_idle_timeout(Json{
                       {"sustain_time", 10.0}, {"release_time", 5.0}, {"add_release", false}, {"pre_trigger_ms", 0}}),
                   50.0);
  EXPECT_DOUBLE_EQ(realtime_idle_timeout(Json{{"sustain_time", 1.0}}), 30.0);
}

TEST_F(LiveSamplingStream, RealtimeCaptureRelaysItsCompletionWithSuccess) {
  load_ready();
  RecordingWriter out;
  const Json request = realtime_request({{"start_note", 60}, {"end_note", 72}, {"step_size", 12}, {"tempo", 0}});
  // start() cannot be used here because it waits for the offline render's command. The lambda
  // borrows the request and the writer, which live until finish() has joined the thread.
  runner_ = std::thread([&] { run_realtime_capture(request, out, StreamTiming{0.05, 5.0, std::nullopt}); });
  // The tempo and the capture command. Waiting for both also means that the relay is claimed when
  // it is read on the next line.
  ASSERT_TRUE(eventually([&] { return commands().size() == 2; }));
  auto relay = claimed_relay();
  ASSERT_NE(relay, nullptr);
  relay->put(Json{{"type", "capture_progress"}, {"current", 1}});
  relay->put(Json{{"type", "capture_complete"}, {"sfz_path", "/tmp/out/Piano.sfz"}});
  finish();

  const auto sent = commands();
  EXPECT_EQ(sent[0], (Json{{"type", "set_tempo"}, {"tempo", 30.0}}));
  EXPECT_EQ(sent[1]["type"], "start_capture");
  EXPECT_EQ(sent[1]["plan"]["jobs"].size(), 2u);
  EXPECT_EQ(sent[1]["plan"]["tempo"], 30.0);
  EXPECT_EQ(out.raw().rfind(
                "data: {\"type\": \"log\", \"message\": \"Real-time capture: 2 samples (live engine)\\u2026\"}", 0),
            0u)
      << out.raw();
  const auto events = out.events();
  ASSERT_EQ(events.size(), 4u);
  // The live clock cannot run at 0, which the offline roads read as none:
  // the stream names the tempo it runs at.
  EXPECT_EQ(events[1], (Json{{"type", "log"},
                             {"message", "Tempo 0 runs the live clock at 30.0 BPM: it runs at 30 to 300 beats per "
                                         "minute."}}));
  EXPECT_EQ(events[2]["total"], 2);  // the plan's job count stands in
  EXPECT_EQ(events[3], (Json{{"type", "complete"},
                             {"sfz_path", "/tmp/out/Piano.sfz"},
                             {"regions", Json::array()},
                             {"samples", Json::array()},
                             {"layers", nullptr},
                             {"success", true},
                             {"failed_jobs", Json::array()},
                             {"partial", false},
                             {"cancelled", false},
                             {"warnings", Json::array()}}));
  EXPECT_TRUE(relay_free());
  EXPECT_EQ(cancels(), 0);
}

TEST_F(LiveSamplingStream, ARealtimeTakeLongerThanTheIdleLimitIsNotCutOff) {
  // A real-time take sends nothing while it records: a 1.2 s take under a
  // 0.3 s idle limit still ends with its "complete".
  load_ready();
  RecordingWriter out;
  // One second of sustain and 0.2 s of release make the 1.2 s take.
  const Json request = realtime_request(
      {{"start_note", 60}, {"end_note", 60}, {"sustain_time", 1.0}, {"release_time", 0.2}, {"add_release", true}});
  runner_ = std::thread([&] { run_realtime_capture(request, out, StreamTiming{0.05, 5.0, 0.3}); });
  ASSERT_TRUE(eventually([&] { return claimed_relay() != nullptr && !commands().empty(); }));
  auto relay = claimed_relay();
  // The silence lasts more than three times the given idle limit but stays within the length of
  // the take. A watchdog that took the 0.3 s literally would have cancelled by now.
  std::this_thread::sleep_for(1s);
  relay->put(Json{{"type", "capture_progress"}, {"current", 1}, {"total", 1}});
  relay->put(Json{{"type", "capture_complete"}, {"sfz_path", "/tmp/out/Piano.sfz"}});
  finish();
  ASSERT_FALSE(out.events().empty());
  EXPECT_EQ(out.events().back()["type"], "complete") << out.raw();
  EXPECT_EQ(cancels(), 0);
}

// Every refusal here is a single error event without an opening log line, and the relay is free
// afterwards. Another plug-in's path and no plug-in at all share one text.
TEST_F(LiveSamplingStream, RealtimeRefusalsBeforeTheClaim) {
  struct Case {
    const char* name;
    Json fields;
    bool ready;
    std::string expected;
    Json past_the_door = Json::object();  // set on the bound record
  };
  const std::vector<Case> cases{
      {"other plug-in",
       {{"path", "/plugins/Other.vst3"}},
       true,
       "Load the plugin first (live host must be ready for real-time capture)."},
      {"nothing loaded", Json::object(), false,
       "Load the plugin first (live host must be ready for real-time capture)."},
      // The door refuses a step of 0; the planner still does, for a record
      // that reached it by another way.
      {"planner refuses", Json::object(), true, "Failed to build capture plan: ", {{"step_size", 0}}},
      {"no takes",
       {{"mode", "custom"}, {"sampling_plan", Json::array()}},
       true,
       "No notes to capture. Add at least one zone to the sampling plan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.ready) load_ready();
    RecordingWriter out;
    Json request = realtime_request(c.fields);
    // Set after the binding, which would have refused the value, so that it reaches the planner's
    // own check.
    for (auto& [k, v] : c.past_the_door.items()) request[k] = v;
    run_realtime_capture(request, out);
    const auto events = out.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "error");
    // Compared as a prefix, because the planner's reason follows the text expected for the third
    // row.
    EXPECT_EQ(events[0]["error"].get<std::string>().rfind(c.expected, 0), 0u) << events[0].dump();
    EXPECT_TRUE(relay_free());
  }
}

TEST_F(LiveSamplingStream, RealtimeWorkerLossAndDeparture) {
  // The worker dies: its own text, no cancel. The client leaves: one cancel.
  auto proc = load_ready();
  RecordingWriter out;
  runner_ = std::thread([&] {
    run_realtime_capture(realtime_request({}), out, StreamTiming{0.05, 5.0, std::nullopt});
  });
  ASSERT_TRUE(eventually([&] { return claimed_relay() != nullptr && !commands().empty(); }));
  proc->process->kill();
  finish();
  EXPECT_EQ(out.events().back(), (Json{{"type", "error"}, {"error", "Plugin host stopped during capture."}}));
  EXPECT_EQ(cancels(), 0);
  EXPECT_TRUE(relay_free());

  // A new worker with a new log, so the cancels counted below belong to the second run alone.
  reset();
  load_ready();
  RecordingWriter leaving;
  leaving.leave_at_write(2);
  runner_ = std::thread([&] {
    // The exception must come out of the run after the cancel and the release of the relay. It is
    // caught inside the thread, where it would otherwise end the program.
    EXPECT_THROW(run_realtime_capture(realtime_request({}), leaving, StreamTiming{0.05, 5.0, std::nullopt}),
                 http::ClientDisconnected);
  });
  ASSERT_TRUE(eventually([&] { return claimed_relay() != nullptr && !commands().empty(); }));
  claimed_relay()->put(Json{{"type", "capture_progress"}, {"current", 1}});
  finish();
  EXPECT_TRUE(relay_free());
  EXPECT_TRUE(eventually([&] { return cancels() == 1; }));
}

// ---- Legato sampling stream ----------------------------------------------------------

class LegatoSamplingStream : public LiveSamplingStream {
 protected:
  void TearDown() override {
    // The answering thread loops until it sees a state request or this flag, so the flag is set
    // before the join; a test without a request would hang otherwise. The base class comes last,
    // because its reset changes the live worker that the thread reads.
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
    LiveSamplingStream::TearDown();
  }
  // Answers the live worker's state request the way its monitor would.
  void answer_state_with(Json result) {
    // Runs beside the stream, which blocks the test's own thread while it waits for the state. It
    // polls the worker's log for the request, hands the result back once with the request's id,
    // and ends.
    answerer_ = std::thread([this, result = std::move(result)] {
      while (!stop_) {
        std::optional<Json> asked;
        for (const auto& c : commands())
          if (c.value("type", "") == "get_state") asked = value_default(c, "request_id", nullptr);
        if (asked) {
          auto& live = app::live_worker();
          LiveProc proc;
          {
            // The lock covers the copy of the pointer only, so the result is delivered with the
            // live worker's lock free.
            std::lock_guard lock(live.lock);
            proc = live.proc;
          }
          plugins::deliver_state_capture(proc, *asked, result);
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  static Json request(Json pairs = Json{{{"source", 60}, {"target", 62}, {"velocity", 90}, {"extra", 1}}}) {
    // The sample rate and the pair's "extra" member are there to be ignored. The payload must
    // carry the live engine's rate and only the known members of a pair.
    return Json{{"path", PLUGIN},         {"output_dir", "/tmp/out"},
                {"project_name", "Lead"}, {"pairs", std::move(pairs)},
                {"sample_rate", 96000},   {"velocities", {127}}};
  }
  // A stand-in worker: keeps its payload beside the test, then runs `script`.
  LegatoStreamOptions worker(const std::string& script) {
    LegatoStreamOptions o;
    o.poll_s = 0.05;
    o.exit_wait_s = 2.0;
    // The first argument after the script becomes the shell's $0, here the path of the payload
    // file. cat reads until its input is closed, so the script's own part starts once the whole
    // payload has arrived, and the file is complete when a test reads it.
    o.command = {"/bin/sh", "-c", "cat > \"$0\"; " + script, (dir_.path() / "payload.json").string()};
    o.on_started = [this](int pid) { pid_ = pid; };
    return o;
  }
  std::vector<Json> run(const LegatoStreamOptions& options, RecordingWriter& out) {
    load_ready();
    // The answering thread has to exist before the stream starts, since the stream waits for the
    // state on this thread. Every run that gets this far opens with two log events, one before the
    // capture and one after it.
    answer_state_with(Json{{"raw_state", "c3RhdGU="}, {"state_size", 5}});
    run_legato_stream(request(), out, options);
    return out.events();
  }
  // Signal 0 sends nothing and only asks whether the process exists. A process that ended but was
  // not waited for still exists, so this also checks that the stream collected its worker. The
  // test for a positive id keeps out 0, which would address the test's own process group.
  bool worker_gone() const { return pid_ > 0 && ::kill(pid_, 0) != 0; }

  std::thread answerer_;
  std::atomic<bool> stop_{false};
  int pid_ = 0;
};

TEST_F(LegatoSamplingStream, RefusalsBeforeAnythingStarts) {
  const struct {
    const char* what;
    std::optional<std::string> loaded;
    Json pairs;
    // Null means that nobody answers a state request, so those rows must be refused before one is
    // awaited. The second row shows that the plug-in's path is checked before the pairs.
    Json capture;
    std::string error;
  } cases[] = {
      {"other plug-in", std::string("/plugins/Other.vst3"), request()["pairs"], nullptr,
       "Loaded plugin (/plugins/Other.vst3) does not match the sampling target."},
      {"nothing loaded and no pairs", std::nullopt, Json::array(), nullptr,
       "Loaded plugin (none) does not match the sampling target."},
      {"no pairs", std::string(PLUGIN), Json::array(), nullptr, "No legato pairs provided."},
      {"capture error", std::string(PLUGIN), request()["pairs"], Json{{"error", "boom"}},
       "Plugin state capture failed: boom."},
      {"capture without state", std::string(PLUGIN), request()["pairs"], Json{{"state_size", 3}},
       "Plugin state capture failed: Unknown error."},
  };
  for (const auto& c : cases) {
    reset();
    if (c.loaded) load_ready(*c.loaded);
    stop_ = false;
    if (!c.capture.is_null()) answer_state_with(c.capture);
    RecordingWriter out;
    LegatoStreamOptions never;
    // The hook below would record a process id if this command were ever started; the id staying 0
    // shows that every refusal comes earlier.
    never.command = {"/bin/false"};
    never.on_started = [this](int pid) { pid_ = pid; };
    run_legato_stream(request(c.pairs), out, never);
    const auto events = out.events();
    ASSERT_FALSE(events.empty()) << c.what;
    // The last event is compared, because a failed state capture follows the log line that
    // announces it.
    EXPECT_EQ(events.back(), (Json{{"type", "error"}, {"error", c.error}})) << c.what;
    EXPECT_EQ(pid_, 0) << c.what;
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
  }
}

TEST_F(LegatoSamplingStream, RelaysTheWorkersLinesWithTheCapturedState) {
  RecordingWriter out;
  const auto events = run(worker(R"(echo '[PDC] Plugin latency: 4 samples'; )"
                                 R"(echo '{"type": "progress", "current": 0, "total": 1}'; )"
                                 R"(echo '{"type": "complete", "sfz_path": "/x.sfz", "success": true}')"),
                          out);
  // The worker prints three lines but only two are relayed: the latency line is not JSON and is
  // left out. The two events before them are the stream's own.
  ASSERT_EQ(events.size(), 4u) << out.raw();
  EXPECT_EQ(events[0]["message"], "Capturing plugin state for legato\u2026");
  EXPECT_EQ(events[1]["message"], "Plugin state captured (5 bytes). Starting legato sampler\u2026");
  EXPECT_EQ(events[2], (Json{{"type", "progress"}, {"current", 0}, {"total", 1}}));
  EXPECT_EQ(events[3]["type"], "complete");
  const Json payload = parse_json(read_all(dir_.path() / "payload.json"));
  EXPECT_EQ(payload["plugin_state"], "c3RhdGU=");
  EXPECT_EQ(payload["sample_rate"], app::live_worker().current_sample_rate);  // never the request's 96000
  EXPECT_TRUE(payload.contains("blocksize"));
  // The unknown member is dropped, and the velocity bounds that the request did not give are sent
  // as null.
  EXPECT_EQ(
      payload["pairs"],
      Json::array({Json{{"source", 60}, {"target", 62}, {"velocity", 90}, {"lo_vel", nullptr}, {"hi_vel", nullptr}}}));
  EXPECT_EQ(payload["project_name"], "Lead");
}

TEST_F(LegatoSamplingStream, WorkerEndsWithoutATerminalLine) {
  // Without an error line from the worker, the answer is the last eight lines of its standard
  // error, trimmed: 23 to 30 out of 30. If that is empty too, the answer names the exit code,
  // negative for a signal, so signal 9 reads -9. A worker's own error wins over its exit code. Its
  // leading kind, such as "RuntimeError: ", is cut off, while "Invalid legato payload: " is not a
  // kind and stays.
  const struct {
    const char* what;
    std::string script;
    std::string error;
  } cases[] = {
      {"stderr tail", "i=1; while [ $i -le 30 ]; do echo \"  line $i  \" >&2; i=$((i+1)); done; exit 1",
       "line 23\nline 24\nline 25\nline 26\nline 27\nline 28\nline 29\nline 30"},
      {"killed silently", "kill -9 $$", "Legato worker crashed (code -9)."},
      {"silent failure", "exit 3", "Legato worker crashed (code 3)."},
      {"its own error", R"(echo '{"type": "error", "error": "Invalid legato payload: x"}'; exit 2)",
       "Invalid legato payload: x"},
      // The worker's line names the failure's kind; the answer gives the
      // message alone, colons in it kept.
      {"its failure, of a kind",
       R"(echo '{"type": "error", "error": "RuntimeError: All 2 legato job(s) failed. First error: C4: hung"}'; )"
       R"(exit 1)",
       "All 2 legato job(s) failed. First error: C4: hung"},
      {"a refused payload", R"(echo '{"type": "error", "error": "ValueError: source_velocity"}'; exit 1)",
       "source_velocity"},
  };
  for (const auto& c : cases) {
    reset();
    stop_ = false;
    RecordingWriter out;
    const auto events = run(worker(c.script), out);
    // Two opening log lines and one error, so a worker that reported its own failure and then
    // exited with a code is not reported a second time.
    ASSERT_EQ(events.size(), 3u) << c.what << out.raw();
    EXPECT_EQ(events[2], (Json{{"type", "error"}, {"error", c.error}})) << c.what;
    // The flag and the join end this row's answering thread; assigning a new thread over one that
    // is still joinable would end the program.
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
  }
  // No terminal line and status 0: the stream just ends.
  reset();
  stop_ = false;
  RecordingWriter out;
  EXPECT_EQ(run(worker("exit 0"), out).size(), 2u);
}

TEST_F(LegatoSamplingStream, HangsStallsAndDepartedClientsEndTheWorker) {
  {
    RecordingWriter out;
    auto options = worker(R"(echo '{"type": "complete"}'; sleep 30)");
    // The worker has sent its completion but sleeps on for 30 s. The stream waits this long for it
    // to exit, then stops it and adds an error after the completion, so the completion is not the
    // last event here.
    options.exit_wait_s = 0.3;
    const auto events = run(options, out);
    EXPECT_EQ(events.back(),
              (Json{{"type", "error"}, {"error", "Legato worker did not exit after finishing; it was stopped."}}));
    EXPECT_EQ(events[events.size() - 2]["type"], "complete");
    EXPECT_TRUE(worker_gone());
  }
  {
    reset();
    stop_ = false;
    if (answerer_.joinable()) answerer_.join();
    RecordingWriter out;
    auto options = worker("sleep 30");
    // The worker prints nothing at all, so this limit ends it. The message gives whole seconds,
    // and 0.3 appears as 0s.
    options.idle_timeout_s = 0.3;
    const auto events = run(options, out);
    EXPECT_EQ(events.back()["error"],
              "Legato capture stalled \u2014 the plugin sent nothing for 0s. The worker was stopped.");
    EXPECT_TRUE(worker_gone());
  }
  {
    reset();
    stop_ = false;
    if (answerer_.joinable()) answerer_.join();
    RecordingWriter out;
    auto options = worker("sleep 30");
    // The client goes away as soon as the worker runs. Since the worker is silent, the stream has
    // no write that could fail and must ask the writer whether the peer is gone.
    options.on_started = [this, &out](int pid) {
      pid_ = pid;
      out.go_away();
    };
    load_ready();
    answer_state_with(Json{{"raw_state", "c3RhdGU="}, {"state_size", 5}});
    EXPECT_THROW(run_legato_stream(request(), out, options), http::ClientDisconnected);
    EXPECT_TRUE(worker_gone());
  }
}

TEST_F(LegatoSamplingStream, UnstartableWorkerIsAnError) {
  RecordingWriter out;
  LegatoStreamOptions options;
  options.poll_s = 0.05;
  options.command = {(dir_.path() / "missing-worker").string()};
  const auto events = run(options, out);
  ASSERT_EQ(events.size(), 3u) << out.raw();
  // The program does not exist, so the failure comes from starting it, after the state was
  // captured. Only the kind of the event is checked, not its text.
  EXPECT_EQ(events[2]["type"], "error");
}

TEST(LegatoSamplingLimits, IdleLimitAndProjectNames) {
  EXPECT_EQ(legato_idle_timeout(1), 60.0);
  EXPECT_EQ(legato_idle_timeout(10), 145.0);
  // The limit stops growing at 300 s: 26 and 100 give the same value. The live render's limit has
  // no such cap.
  EXPECT_EQ(legato_idle_timeout(26), 300.0);
  EXPECT_EQ(legato_idle_timeout(100), 300.0);
  for (const char* bad : {"a/b", "a\\b", "..", "x\ny"}) {
    // The pairs are empty as well, yet the answer is the refusal of the name with status 422, so
    // the name is checked before the stream could report the missing pairs.
    try {
      (void)stream_legato_sampling(
          Json{{"path", PLUGIN}, {"output_dir", "/tmp"}, {"project_name", bad}, {"pairs", Json::array()}});
      ADD_FAILURE() << bad;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 422) << bad;
    }
  }
}

// A native run's stream: an engine that stays quiet gets one keep-alive
// comment per second, its messages go out as data events, and the end mark
// ends the relay.
TEST(NativeRunStream, QuietEngineGetsAKeepAliveCommentEachSecond) {
  app::EventQueue events;
  RecordingWriter out;
  // The engine speaks once the relay sent two comments: a loaded machine
  // may wake the relay late, but never sends a comment before a second of
  // quiet, nor lets a message wait for one.
  const auto quiet_since = std::chrono::steady_clock::now();
  std::atomic<double> two_comments_after{0.0};
  std::thread engine([&] {
    const std::string two = ": keepalive\n\n: keepalive\n\n";
    // Without this limit a relay that sends no comments would leave both threads waiting for each
    // other; with it the count of comments fails instead.
    const auto cap = std::chrono::steady_clock::now() + 60s;
    while (out.raw().rfind(two, 0) != 0 && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(5ms);
    two_comments_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet_since).count();
    events.put(Json{{"type", "log"}, {"message", "late"}});
    // Null is the end mark. The relay on the test's thread returns when it reads it, which lets
    // the join below happen after both sides are done.
    events.put(nullptr);
  });
  relay_native_events(events, out, 1.0);
  engine.join();
  // Comments only (two, or more when the engine itself was slow to speak),
  // then the message.
  std::string raw = out.raw();
  // The comments are stripped by hand, because events() accepts nothing but data events.
  const std::string comment = ": keepalive\n\n";
  int comments = 0;
  while (raw.rfind(comment, 0) == 0) raw.erase(0, comment.size()), ++comments;
  EXPECT_GE(comments, 2) << out.raw();
  EXPECT_EQ(raw, "data: {\"type\": \"log\", \"message\": \"late\"}\n\n");
  EXPECT_GE(two_comments_after.load(), 2.0);

  // Messages that keep coming leave no room for a comment.
  RecordingWriter busy;
  // All three are queued before the relay starts, so it finds the next one waiting each time and
  // no second of quiet arises. The queue can be used again because the first relay took its end
  // mark out.
  events.put(Json{{"type", "progress"}, {"current", 1}});
  events.put(Json{{"type", "progress"}, {"current", 2}});
  events.put(nullptr);
  relay_native_events(events, busy, 1.0);
  ASSERT_EQ(busy.events().size(), 2u);
  EXPECT_EQ(busy.raw().find(": keepalive"), std::string::npos);

  // A client gone while the engine is quiet ends the relay.
  RecordingWriter gone;
  gone.go_away();
  // The queue is empty and nobody will fill it. The relay must ask the writer about its client
  // while it waits, or this call would not return.
  EXPECT_THROW(relay_native_events(events, gone, 1.0), http::ClientDisconnected);
}

TEST(NativeRunStream, FailedJobsRefuseThePackageNamingSixOfThem) {
  // Turns the exception into its text, with an empty text for a run that is not refused, so
  // accepted and refused rows can share one table.
  const auto refusal = [](const Json& complete) -> std::string {
    try {
      refuse_native_failed_jobs(&complete);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  const auto failures = [](int n) {
    Json list = Json::array();
    // The first failure has another error text than the rest, which shows that the message quotes
    // the first one alone.
    for (int i = 0; i < n; ++i)
      list.push_back(Json{{"label", "N" + std::to_string(i)}, {"velocity", 100}, {"error", i == 0 ? "boom" : "other"}});
    return Json{{"failed_jobs", list}};
  };
  const std::string six = "N0 velocity 100, N1 velocity 100, N2 velocity 100, N3 velocity 100, N4 velocity 100, "
                          "N5 velocity 100";
  struct Case {
    Json complete;
    std::string text;
  };
  // The count in the text covers all failures, but at most six are named. Six fit without a
  // remark, while seven give "(and 1 more)". In the last row an empty label falls back to the note
  // number, and a missing velocity or error text leaves out its part together with the
  // parentheses.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {Json{{"failed_jobs", nullptr}}, ""},
      {failures(6), "Sampling failed for 6 note(s): " + six + " (boom); refusing to publish a partial package."},
      {failures(7),
       "Sampling failed for 7 note(s): " + six + " (and 1 more) (boom); refusing to publish a partial package."},
      {failures(8),
       "Sampling failed for 8 note(s): " + six + " (and 2 more) (boom); refusing to publish a partial package."},
      // No label: the note; no velocity or a null one, and no error text: left out.
      {Json{{"failed_jobs",
             {Json{{"note", 61}, {"velocity", nullptr}, {"error", ""}}, Json{{"label", ""}, {"note", 62}}}}},
       "Sampling failed for 2 note(s): 61, 62; refusing to publish a partial package."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.complete), c.text) << c.complete.dump();
  // A run without a completion record passes a null pointer, which must be accepted and not read.
  EXPECT_NO_THROW(refuse_native_failed_jobs(nullptr));
}

}  // namespace
}  // namespace qm::sampling
