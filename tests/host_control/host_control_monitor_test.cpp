// The event monitor and the standard-error reader against a scripted
// stand-in worker: lines "OUT <text>" and "ERR <text>" make it print <text>
// on standard output or standard error, "EXIT <n>" ends it with status n,
// "SIG <name>" with that signal;
// every other line (the monitor's own commands) goes to its log, and a
// `get_state` is answered with the reply it was started with, carrying the
// request's id as the worker does.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/json_text.hpp"
#include "host_control_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"

namespace qm::sampling {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Run with `sh -c`, so the first argument after the script is `$0`, the log, and the next is `$1`,
// the reply. `IFS=` and `-r` keep blanks and backslashes of a line as sent. For a `get_state` the
// reply loses its closing brace and gets the id appended: `{"type": "state"}` goes out as
// `{"type": "state", "request_id": "<id>"}`. An empty reply means the request is logged but not
// answered. The loop also ends when standard input is closed.
constexpr const char* kScript = R"SH(log="$0"; reply="$1"
while IFS= read -r l; do
  case "$l" in
    "OUT "*) printf '%s\n' "${l#OUT }";;
    "ERR "*) printf '%s\n' "${l#ERR }" >&2;;
    "EXIT "*) exit "${l#EXIT }";;
    "SIG "*) kill -s "${l#SIG }" $$;;
    *) printf '%s\n' "$l" >> "$log"
       case "$l" in *get_state*)
         id=$(printf '%s' "$l" | sed -n 's/.*"request_id": *"\([^"]*\)".*/\1/p')
         [ -z "$reply" ] || printf '%s, "request_id": "%s"}\n' "${reply%\}}" "$id";; esac;;
  esac
done)SH";

const std::string kPath = "/plugins/Scripted.vst3";

// Each test plays the worker's side by hand: `start` puts a script in the live slot, `say` and
// `emit` make it print, and the static readers look at what the monitor made of it. The monitor
// works on threads of its own, so results are polled with `eventually`.
class HostControlMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_live_state();
    // Fingerprinted here, once: otherwise the first failure record hashes on
    // a monitor thread, whose per-thread crypto state can outlive the test
    // program's exit and read as a leak.
    (void)plugins::plugin_host_build();
  }
  void TearDown() override { reset_live_state(); }

  // A scripted worker made current and followed from its first line.
  LiveProc start(const std::string& state_reply = R"({"type": "state_error"})") {
    auto& live = app::live_worker();
    // Held until the worker, its generation and its path are all in place, so that code taking
    // this lock sees them change together.
    std::lock_guard lock(live.lock);
    // A fresh generation sets this load apart from earlier ones; the worker and its readers are
    // given the same number.
    const std::int64_t generation = ++live.generation;
    auto proc =
        spawn_live_worker({"/bin/sh", "-c", kScript, log().string(), state_reply}, LiveReaderSpec{kPath, generation});
    proc->generation = generation;
    live.proc = proc;
    live.path = kPath;
    // Lines of an earlier worker would otherwise still be there when a test looks at the tail.
    live.stderr_tail.clear();
    app::set_plugin_status("loading", kPath);
    return proc;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which runs on and fails again
  // at its next wait.
  static void say(const LiveProc& proc, const std::string& line) { ASSERT_TRUE(proc->process->send_line(line)); }
  // The script reads line by line, so the event's JSON has to stay on one line to come out as one
  // event.
  static void emit(const LiveProc& proc, const Json& event) {
    say(proc, "OUT " + to_json_text(event, JsonStyle::Protocol));
  }
  std::filesystem::path log() const { return dir_.path() / "commands.log"; }
  static std::string state() { return app::plugin_load_status().get().value("state", ""); }
  static std::vector<std::string> tail() {
    // The error reader fills the tail on another thread; the copy is complete before the lock is
    // released.
    std::lock_guard lock(app::live_worker().lock);
    return {app::live_worker().stderr_tail.begin(), app::live_worker().stderr_tail.end()};
  }
  static bool is_current(const LiveProc& proc) {
    std::lock_guard lock(app::live_worker().lock);
    return app::live_worker().proc == proc;
  }

  ScratchDir dir_;
};

TEST_F(HostControlMonitor, ReadySkipsStrayOutputAndRestoresAHeldStateAfterTheTempo) {
  {
    // Tempo and held state are both set before the worker starts, so they are in place whenever
    // its `ready` is handled.
    std::lock_guard lock(app::live_worker().lock);
    app::live_worker().tempo = 132.5;
  }
  ASSERT_TRUE(app::hold_plugin_state_for_restore(kPath, "U1RBVEU="));
  auto proc = start();
  // Three kinds of stray output: text that is no JSON, then a number and an array, which are valid
  // JSON but no event object. The monitor has to read past them to reach `ready`.
  say(proc, "OUT hello");
  say(proc, "OUT 42");
  say(proc, "OUT [1, 2]");
  emit(proc, Json{{"type", "ready"}, {"path", kPath}, {"engine", {{"sample_rate", 48000}, {"blocksize", 128}}}});
  ASSERT_TRUE(eventually([&] { return received_lines(log()).size() == 2; }));
  EXPECT_EQ(received_lines(log()), (std::vector<std::string>{R"({"type": "set_tempo", "tempo": 132.5})",
                                                             R"({"type": "set_state", "raw_state": "U1RBVEU="})"}));
  // Waited for separately: two commands in the log do not yet say that the status was set.
  ASSERT_TRUE(eventually([] { return state() == "ready"; }));
  EXPECT_TRUE(app::take_pending_state(kPath).is_null()) << "the held state was taken";
  const Json engine = app::plugin_engine_status().get();
  EXPECT_EQ(engine["sample_rate"], 48000);
  EXPECT_EQ(engine["blocksize"], 128);
  // The event named two engine values, yet the status has its full set of fields, so the rest are
  // filled in.
  EXPECT_EQ(engine.size(), 13u);
}

TEST_F(HostControlMonitor, StatusReactions) {
  auto proc = start();
  // A `ready` without path or engine values is enough to leave the loading state.
  emit(proc, Json{{"type", "ready"}});
  ASSERT_TRUE(eventually([] { return state() == "ready"; }));

  emit(proc, Json{{"type", "engine_warning"}, {"warning", "silent after render"}});
  ASSERT_TRUE(eventually([] { return app::plugin_load_status().get()["warning"] == "silent after render"; }));
  EXPECT_EQ(state(), "ready");

  // A failed resume turns the state to error and clears the earlier warning, but the worker stays
  // in the slot and is still heard.
  emit(proc, Json{{"type", "stream_resumed"}, {"ok", false}});
  ASSERT_TRUE(eventually([] { return state() == "error"; }));
  EXPECT_EQ(app::plugin_load_status().get()["error"], "The audio device could not be reopened.");
  EXPECT_EQ(app::plugin_load_status().get()["warning"], "");
  // Without an `ok` field the resume counts as successful, and the same worker gets from error
  // back to ready.
  emit(proc, Json{{"type", "stream_resumed"}});
  ASSERT_TRUE(eventually([] { return state() == "ready"; }));

  // Levels are preset so that the gain event can be seen to change the gain alone.
  app::set_plugin_meter(0.25, 0.5, 0.0);
  emit(proc, Json{{"type", "gain"}, {"gain_db", -3.0}});
  ASSERT_TRUE(eventually([] { return app::plugin_meter_status().get()["gain_db"] == -3.0; }));
  EXPECT_EQ(app::plugin_meter_status().get()["left"], 0.25);
  EXPECT_EQ(app::plugin_meter_status().get()["right"], 0.5);

  // A level above full scale is cut to the limit: left 2.0 is shown as 1.0. The engine values
  // inside a meter event reach the engine status too.
  emit(proc, Json{{"type", "meter"}, {"left", 2.0}, {"right", 0.125}, {"engine", {{"underruns", 4}}}});
  ASSERT_TRUE(eventually([] { return app::plugin_meter_status().get()["left"] == 1.0; }));
  EXPECT_EQ(app::plugin_meter_status().get()["gain_db"], -3.0) << "a meter without gain keeps the gain";
  EXPECT_EQ(app::plugin_engine_status().get()["underruns"], 4);

  proc->editor_open = true;
  emit(proc, Json{{"type", "editor_closed"}});
  ASSERT_TRUE(eventually([&] { return !proc->editor_open.load(); }));
}

TEST_F(HostControlMonitor, ErrorEventsBlameThePluginOnlyForItsOwnFaults) {
  auto proc = start();
  // Both error events have the same type, so only their text decides the blame: a stream that
  // cannot start is reported but not recorded, a failed plug-in load is recorded.
  emit(proc, Json{{"type", "error"}, {"error", "Failed to start audio stream: no device"}});
  ASSERT_TRUE(eventually([] { return state() == "error"; }));
  EXPECT_EQ(app::plugin_load_status().get()["error"], "Failed to start audio stream: no device");
  EXPECT_FALSE(plugins::blacklist_snapshot().contains(kPath));

  ASSERT_TRUE(app::hold_plugin_state_for_restore(kPath, "QQ=="));
  emit(proc, Json{{"type", "error"}, {"error", "Plugin load failed: no factory"}});
  // The state is already `error` from the first event, so only the new record shows that the
  // second one was handled.
  ASSERT_TRUE(eventually([] { return plugins::blacklist_snapshot().contains(kPath); }));
  EXPECT_EQ(plugins::blacklist_snapshot()[kPath]["kind"], "error");
  EXPECT_EQ(plugins::blacklist_snapshot()[kPath]["error"], "Plugin load failed: no factory");
  EXPECT_TRUE(app::take_pending_state(kPath).is_null()) << "an error drops the held state";
  plugins::set_blacklist_entry(kPath, std::nullopt);
}

TEST_F(HostControlMonitor, ExitWhileLoadingQuotesTheLastEightErrorLines) {
  auto proc = start();
  for (int i = 1; i <= 10; ++i) say(proc, "ERR line " + std::to_string(i));
  say(proc, "EXIT 1");
  ASSERT_TRUE(eventually([] { return state() == "error"; }));
  EXPECT_EQ(app::plugin_load_status().get()["error"],
            "The plug-in host exited with status 1 while loading. Its last output: "
            "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  EXPECT_EQ(plugins::blacklist_snapshot()[kPath]["kind"], "error");
  EXPECT_FALSE(is_current(proc));
  plugins::set_blacklist_entry(kPath, std::nullopt);
}

TEST_F(HostControlMonitor, ExitTextsWithoutErrorLines) {
  // One way for a worker to end, with the status and failure record it must leave behind.
  struct Case {
    bool ready;
    std::string exit_line;  // how the worker ends
    std::string state;
    std::string error;
    std::string kind;  // of the failure record, "" for none
  };
  // A non-zero exit status is recorded only while loading, a crash signal both before and after
  // `ready`, and SIGKILL or SIGTERM in neither case. Status 0 after `ready` is an ordinary end:
  // the state stays `ready` and there is no error text.
  const std::vector<Case> cases{
      {false, "EXIT 1", "error", "The plug-in host exited with status 1 while loading.", "error"},
      {false, "SIG SEGV", "error", "The plug-in crashed while loading (signal 11, SIGSEGV).", "crash"},
      // Ended from outside, by the backend or the user: no plug-in fault.
      {false, "KILL", "error", "The plug-in host was ended from outside while loading (signal 9, SIGKILL).", ""},
      {true, "EXIT 1", "error", "The plug-in host exited with status 1 after loading.", ""},
      {true, "SIG ABRT", "error", "The plug-in crashed after loading (signal 6, SIGABRT).", "crash"},
      {true, "SIG TERM", "error", "The plug-in host was ended from outside after loading (signal 15, SIGTERM).", ""},
      {true, "KILL", "error", "The plug-in host was ended from outside after loading (signal 9, SIGKILL).", ""},
      {true, "EXIT 0", "ready", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_line + (c.ready ? " after ready" : " while loading"));
    reset_live_state();
    // A record left by the case before would hide whether this one wrote its own.
    plugins::set_blacklist_entry(kPath, std::nullopt);
    auto proc = start();
    if (c.ready) {
      emit(proc, Json{{"type", "ready"}});
      ASSERT_TRUE(eventually([] { return state() == "ready"; }));
    }
    // `KILL` is no command of the script: the signal comes from the test process, as when a worker
    // is ended from outside.
    if (c.exit_line == "KILL") proc->process->kill();
    else say(proc, c.exit_line);
    // Waits for the emptied slot rather than for a state, because after `EXIT 0` the state does
    // not change and only the slot shows that the end was handled.
    ASSERT_TRUE(eventually([&] { return !is_current(proc); }));
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(app::plugin_load_status().get()["error"], c.error);
    const Json blacklist = plugins::blacklist_snapshot();
    if (c.kind.empty()) {
      EXPECT_FALSE(blacklist.contains(kPath));
    } else {
      EXPECT_EQ(blacklist[kPath]["kind"], c.kind);
      EXPECT_EQ(blacklist[kPath]["error"], c.error);
    }
  }
  plugins::set_blacklist_entry(kPath, std::nullopt);
}

TEST_F(HostControlMonitor, StderrTailKeepsTheCurrentWorkersLastLinesWithoutNoise) {
  auto proc = start();
  // Neither this line nor the empty one after it may take up a place in the tail.
  say(proc, "ERR 2026 ApplePersistenceIgnoreState: noise");
  say(proc, "ERR ");
  for (int i = 0; i < 25; ++i) say(proc, "ERR  line " + std::to_string(i) + "  ");
  ASSERT_TRUE(eventually([] { return tail().size() == 20 && tail().back() == "line 24"; }));
  EXPECT_EQ(tail().front(), "line 5");
  for (const auto& l : tail()) EXPECT_EQ(l.find("ApplePersistenceIgnoreState"), std::string::npos);

  // Parked: its lines are read but not kept, and it is followed again later.
  auto& live = app::live_worker();
  {
    std::lock_guard lock(live.lock);
    // Parking, emptying the slot and moving the generation on happen under one lock, so no other
    // holder of it sees the worker both parked and current.
    ASSERT_TRUE(park_plugin_host_locked(proc, kPath, std::nullopt, 48000, 128, "low", std::nullopt));
    live.proc.reset();
    ++live.generation;
    live.stderr_tail.clear();
  }
  say(proc, "ERR parked line");
  emit(proc, Json{{"type", "ready"}});
  // There is no change to poll for, so the test gives the readers time to go wrong before it
  // looks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tail().empty());
  EXPECT_EQ(state(), "loading") << "a parked worker's events change nothing";
  {
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(take_parked_host_locked(kPath, std::nullopt));
    // The worker has to carry the new live generation to be heard again. No readers are started
    // here: the ones from its first start carry on.
    proc->generation = ++live.generation;
    live.proc = proc;
  }
  say(proc, "ERR back again");
  emit(proc, Json{{"type", "stream_resumed"}, {"ok", true}, {"sample_rate", 48000}, {"blocksize", 128}});
  ASSERT_TRUE(eventually([] { return state() == "ready"; }));
  // The line printed while parked is missing, so it was dropped and not saved up for the return.
  EXPECT_EQ(tail(), std::vector<std::string>{"back again"});
}

TEST_F(HostControlMonitor, AReplacedWorkerIsDrainedButNoLongerHeard) {
  auto old = start();
  {
    std::lock_guard lock(app::live_worker().lock);
    app::live_worker().proc.reset();
    ++app::live_worker().generation;
  }
  emit(old, Json{{"type", "ready"}});  // ends its monitor
  auto current = start();
  // Much more than a pipe holds: the replaced worker must never block.
  const std::string big(4000, 'x');
  // About 800,000 bytes in all, where a Linux pipe holds 65,536 by default. If nobody read them,
  // the script would block in `printf` and not get to its `EXIT 3`.
  for (int i = 0; i < 200; ++i) emit(old, Json{{"type", "error"}, {"error", big}});
  say(old, "EXIT 3");
  ASSERT_TRUE(old->process->wait_for_exit(10s).has_value());
  // This is the current worker's state: neither the old one's error events nor its exit status has
  // touched it.
  EXPECT_EQ(state(), "loading");
  EXPECT_TRUE(is_current(current));
}

TEST_F(HostControlMonitor, StateCaptureTakesTheAnswerOfTheWorkerItAsked) {
  auto proc = start(R"({"type": "state_error"})");
  // The reply carries no error text, so the capture puts in its general one.
  EXPECT_EQ(plugins::capture_plugin_state(5.0), Json::parse(R"({"error": "Unknown state capture error"})"));

  reset_live_state();
  auto good = start(R"({"type": "state", "raw_state": "QUJD", "state_size": 3, "plugin_name": "S"})");
  Json result = plugins::capture_plugin_state(5.0);
  EXPECT_EQ(result["raw_state"], "QUJD");
  EXPECT_EQ(result["state_size"], 3);
  EXPECT_EQ(result["plugin_name"], "S");
  EXPECT_TRUE(result["instance_id"].is_null());

  // An answer to an earlier request, or one without the request's id, is
  // not taken, even from the worker asked.
  auto quiet = start("");
  // The worker has an empty reply and so gives no answer of its own; the late ones are the only
  // states that arrive. The first has another request's id, the second has none.
  for (const Json& late : {Json{{"type", "state"}, {"raw_state", "T0xE"}, {"request_id", "state-0"}},
                           Json{{"type", "state"}, {"raw_state", "T0xE"}}}) {
    // The capture blocks until an answer or the timeout, so it runs on its own thread while the
    // test sends the late answer.
    auto pending = std::async(std::launch::async, [] { return plugins::capture_plugin_state(0.5); });
    // Gives the capture time to send its request, so that the answer arrives while it is waiting.
    std::this_thread::sleep_for(100ms);
    emit(quiet, late);
    // The text is fixed and says 10 seconds even though this call waited for half a second.
    EXPECT_EQ(pending.get(), Json::parse(R"({"error": "Plugin state capture timed out after 10 seconds"})")) << late;
  }

  // A state that an earlier worker sends unasked is not taken.
  auto silent = start("");
  emit(good, Json{{"type", "state"}, {"raw_state", "T0xE"}});
  EXPECT_EQ(plugins::capture_plugin_state(0.5),
            Json::parse(R"({"error": "Plugin state capture timed out after 10 seconds"})"));

  reset_live_state();
  EXPECT_EQ(plugins::capture_plugin_state(0.5), Json::parse(R"({"error": "Plugin host not running or not ready"})"));
}

TEST_F(HostControlMonitor, OnlyANonEmptyLiveStateIsHeldForTheRestart) {
  struct Case {
    const char* answer;
    bool held;
  };
  // Only the first answer has something to restore. An empty state, a missing one and an error
  // hold nothing back for the restart.
  const std::vector<Case> cases{
      {R"({"type": "state", "raw_state": "QUJD", "state_size": 3})", true},
      {R"({"type": "state", "raw_state": "", "state_size": 0})", false},
      {R"({"type": "state", "state_size": 0})", false},
      {R"({"type": "state_error", "error": "busy"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    reset_live_state();
    // A state still held from the case before would pass for one held by this case.
    app::discard_pending_plugin_state();
    auto proc = start(c.answer);
    EXPECT_EQ(plugins::remember_state_for_restart(kPath), c.held);
    // Taking also removes the held state; a null Json stands for nothing held.
    EXPECT_EQ(app::take_pending_state(kPath), c.held ? Json("QUJD") : Json());
  }
  reset_live_state();
  EXPECT_FALSE(plugins::remember_state_for_restart(""));
}

TEST_F(HostControlMonitor, ProjectStateIsTakenOnlyFromAReadyUnchangedHost) {
  struct Case {
    const char* what;
    const char* answer;
    bool ready;
    Json expected;
  };
  const std::vector<Case> cases{
      {"still loading: nothing asked", R"({"type": "state", "raw_state": "QUJD"})", false, nullptr},
      {"ready", R"({"type": "state", "raw_state": "QUJD", "state_size": 3})", true,
       Json{{"plugin_path", kPath}, {"raw_state", "QUJD"}, {"state_size", 3}}},
      {"empty state", R"({"type": "state", "raw_state": null, "state_size": 7})", true,
       Json{{"plugin_path", kPath}, {"raw_state", ""}, {"state_size", 7}}},
      {"capture error", R"({"type": "state_error", "error": "busy"})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_live_state();
    // The cases share one log, and a request left in it would count as asked in the next case.
    std::filesystem::remove(log());
    auto proc = start(c.answer);
    // Set directly, without a `ready` event from the worker: the capture goes by the status.
    if (c.ready) app::set_plugin_status("ready", kPath);
    EXPECT_EQ(plugins::capture_instrument_plugin_project_state(), c.expected);
    const bool asked = std::filesystem::exists(log()) && read_all(log()).find("get_state") != std::string::npos;
    // Tells the two null results apart: a loading host is not asked at all, while a capture error
    // comes after a request.
    EXPECT_EQ(asked, c.ready);
  }
  reset_live_state();
  EXPECT_TRUE(plugins::capture_instrument_plugin_project_state().is_null()) << "no worker";

  // The same plug-in selected again while the state was on its way: the
  // answer may belong to the old load, so no record.
  auto slow = start("");
  app::set_plugin_status("ready", kPath);
  auto pending = std::async(std::launch::async, [] { return plugins::capture_instrument_plugin_project_state(); });
  for (int i = 0;
       i < 200 && !(std::filesystem::exists(log()) && read_all(log()).find("get_state") != std::string::npos); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(app::live_worker().lock);
    // Only the generation moves; worker, path and status stay the same, as when the same plug-in
    // is selected again.
    ++app::live_worker().generation;
  }
  emit(slow, Json{{"type", "state"}, {"raw_state", "QUJD"}, {"state_size", 3}});
  EXPECT_TRUE(pending.get().is_null());
}

TEST(HostControlKontakt, OnlyAKontaktAudioUnitIsRedirected) {
  // The Kontakt 8 VST3 is a fixed system path that this machine lacks, so
  // every request comes back as it was.
  const std::vector<std::optional<std::string>> paths{
      std::string("/Library/Audio/Plug-Ins/Components/Kontakt 8.component"),
      std::string("/Library/Audio/Plug-Ins/VST3/Kontakt 7.vst3"), std::string("/p/Synth.component"), std::string("")};
  for (const auto& path : paths) {
    // The second value of the pair says whether the path was redirected.
    EXPECT_EQ(plugins::normalize_kontakt_plugin_path(path), std::make_pair(*path, false));
  }
  // A missing path comes back as an empty string, not as an absent value.
  EXPECT_EQ(plugins::normalize_kontakt_plugin_path(std::nullopt), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace qm::sampling
