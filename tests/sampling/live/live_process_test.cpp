// The live plug-in worker as a process of the built backend, on the test
// synth, against the JACK server's dummy backend: start-up refusals and exit
// statuses, readiness, meters that follow notes, controllers and gain, state
// round trips, stream suspension, standby hand-off, the parent watchdog, and
// the callback under load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "model/audio_io.hpp"
#include "model/sample_metadata.hpp"
#include "live_support.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "tests/common/proc_scan.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
using testing::capture_job;
using testing::OutputFolder;

// A worker process with its events in arrival order.
class Worker {
 public:
  // The command line is either the backend's own plug-in worker invocation or, when `prefix` is
  // given, that prefix in its place. `args` is appended in both cases, so a test can put a shell
  // between itself and the worker and still use the same event handling.
  explicit Worker(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    WorkerSpawn spec;
    if (prefix.empty()) spec.argv = {QM_BACKEND_EXE, "--qm-worker", "plugin_host"};
    else spec.argv = prefix;
    for (auto& a : args) spec.argv.push_back(a);
    // The environment is read here, at construction. A variable set just before a Worker is made
    // reaches the process, and unsetting it afterwards does not change what that process was
    // given.
    spec.env = environment_map();
    spec.log_tag = "LIVE WORKER TEST";
    // Nothing waits on stderr lines, so this handler stores them without waking anyone. They are
    // kept for failure messages.
    spec.on_stderr = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      stderr_lines_.push_back(line);
    };
    // The lock covers only the append and is released before the notify, so a woken waiter can
    // take it at once.
    spec.on_message = [this](const Json& e) {
      {
        std::lock_guard lock(mu_);
        // A line that is JSON but no event (the shell's process id) is text here.
        if (e.is_object()) events_.push_back(e);
        else text_lines_.push_back(e.dump());
      }
      cv_.notify_all();
    };
    spec.on_text = [this](const std::string& t) {
      std::lock_guard lock(mu_);
      text_lines_.push_back(t);
      cv_.notify_all();
    };
    // The process is started last, after all three handlers are in the spec, so that no early
    // output can arrive without a place to go.
    proc_ = std::make_unique<WorkerProcess>(std::move(spec));
  }

  void send(const Json& cmd) { proc_->send_json(cmd); }
  // A time-out is recorded as a test failure but does not throw or return early. The worker is
  // then stopped and that status is returned, so the caller's own check on the number still runs.
  int wait_exit(std::chrono::milliseconds timeout = 20s) {
    auto st = proc_->wait(timeout);
    if (!st) {
      ADD_FAILURE() << "worker did not exit";
      return proc_->stop();
    }
    return *st;
  }
  int stop() { return proc_->stop(std::chrono::milliseconds(2000)); }

  // The next event of `type` after the first `from` events; nullopt on time-out.
  std::optional<Json> wait_for(const std::string& type, std::chrono::milliseconds timeout = 15s,
                               std::size_t* cursor = nullptr) {
    // `start` is read once, and each wake-up scans again from there. The cursor moves only on a
    // match, to just past it: with events ready, meter, gain and a cursor of 1, waiting for "gain"
    // finds index 2 and leaves the cursor at 3. The meter passed over is then out of reach for
    // later calls with that cursor. Without a cursor the scan starts at the first event ever
    // received, so it returns the oldest match.
    std::unique_lock lock(mu_);
    std::size_t start = cursor ? *cursor : 0;
    std::optional<Json> found;
    // The predicate is tested before the first sleep, so an event that has already arrived is
    // returned at once, even with a zero or negative time-out.
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = start; i < events_.size(); ++i)
        if (events_[i].value("type", "") == type) {
          // The event is copied, because the caller uses it after the lock is released, while the
          // deque may still be growing.
          found = events_[i];
          if (cursor) *cursor = i + 1;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Returns a snapshot, so tests can loop over it without holding the lock. Events that arrive
  // during such a loop are missing from it, which is why the polling loops below call this again
  // on each pass.
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
  }
  std::vector<std::string> text_lines() {
    std::lock_guard lock(mu_);
    return text_lines_;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mu_);
    return stderr_lines_;
  }
  // The largest meter level (left or right) seen within `window` from now.
  double max_meter(std::chrono::milliseconds window) {
    // Starting at the current count leaves out meters from before the call, which would otherwise
    // carry the level of an earlier note into this window.
    std::size_t cursor = count();
    double best = 0.0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      // The time-out is what remains of the window, not the full window, so a steady flow of
      // meters cannot stretch the call beyond `end`.
      auto m = wait_for("meter",
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                        &cursor);
      // No further meter came before the window closed. If none came at all, the result is 0.0.
      if (!m) break;
      best = std::max({best, (*m)["left"].get<double>(), (*m)["right"].get<double>()});
    }
    return best;
  }
  int pid() const { return proc_->pid(); }

 private:
  // Guards the three containers below, which the process handlers fill and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> events_;
  std::vector<std::string> text_lines_;
  std::vector<std::string> stderr_lines_;
  // Declared last, so it is destroyed first: the handlers capture `this`, and the mutex, condition
  // variable and containers they use must still exist while the process object is being torn down.
  std::unique_ptr<WorkerProcess> proc_;
};

Json cmd(const char* type) { return Json{{"type", type}}; }

// These refusals need no audio server, so the test stands outside the JACK fixture. Status 2 means
// that the request itself was refused, while a plug-in that was tried and could not be loaded
// gives status 1.
TEST(LiveWorkerProcess, RefusedCommandLinesEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  // The second case shows that the runtime option does not count as a plug-in path. The third has
  // an upper-case extension and a space in its name, so the extension check must ignore case, and
  // the fourth shows that further arguments after the path do not change the outcome.
  const std::vector<Case> cases = {
      {{}, "No plugin path provided."},
      {{"--qm-runtime=abc"}, "No plugin path provided."},
      {{"--qm-runtime=abc", "/tmp/Old Synth.VST"}, "VST2 bundles (.vst)"},
      {{"/tmp/old.vst", "48000"}, "VST2 bundles (.vst)"},
  };
  for (const auto& c : cases) {
    Worker w(c.args);
    const int status = w.wait_exit();
    EXPECT_EQ(status, 2) << c.args.size();
    auto ev = w.events();
    // A fatal assertion, since the lines below index the first event. It also pins that a refusal
    // says exactly one thing, with no readiness event before it.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["type"], "error");
    // `rfind(x, 0) == 0` is true only if the text starts with x. This form is used throughout the
    // tests, so that the part of a message after its fixed start may vary.
    EXPECT_EQ(ev[0]["error"].get<std::string>().rfind(c.error_start, 0), 0u) << ev[0]["error"];
  }
}

TEST(LiveWorkerProcess, StandbyEndsOnShutdownEndOfInputAndRefusesAVst2Load) {
  {
    // Each block has its own worker, which is destroyed at the closing brace, so the three standby
    // endings do not run side by side.
    Worker w({"--standby", "--qm-runtime=t1"});
    auto ready = w.wait_for("standby_ready");
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)["import_time"].is_number_float());
    w.send(cmd("note_on"));  // ignored while waiting
    w.send(cmd("shutdown"));
    EXPECT_EQ(w.wait_exit(), 0);
    // The only event is still `standby_ready`: neither the ignored note nor the shutdown is
    // answered.
    EXPECT_EQ(w.events().size(), 1u);
  }
  {
    Worker w({"--standby"});
    ASSERT_TRUE(w.wait_for("standby_ready"));
    // A path that arrives by message in standby is refused with the same status 2 as one given on
    // the command line.
    w.send(Json{{"type", "load"}, {"plugin_path", "/x/Synth.vst"}});
    EXPECT_EQ(w.wait_exit(), 2);
    auto err = w.wait_for("error", 1s);
    ASSERT_TRUE(err);
    EXPECT_NE((*err)["error"].get<std::string>().find("VST3"), std::string::npos);
  }
  {
    Worker w({"--standby"});
    ASSERT_TRUE(w.wait_for("standby_ready"));
    // A null path is treated as a missing one and gives the same message as an empty command line.
    w.send(Json{{"type", "load"}, {"plugin_path", nullptr}});
    EXPECT_EQ(w.wait_exit(), 2);
    EXPECT_EQ((*w.wait_for("error", 1s))["error"], "No plugin path provided.");
  }
}

TEST(LiveWorkerProcess, PluginThatCannotLoadEndsWithStatusOne) {
  // The extension is acceptable here and only the file is missing, so the request passes the path
  // checks and fails in the load itself, with status 1.
  Worker w({"/nonexistent/Missing.vst3"});
  EXPECT_EQ(w.wait_exit(), 1);
  auto err = w.wait_for("error", 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("Plugin load failed: ", 0), 0u);
}

TEST(LiveWorkerProcess, KillingTheParentEndsTheWorkerWithStatusZero) {
  // This process adopts the orphaned worker, so its exit status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A shell without job control gives a background command an empty standard input, which a
  // standby worker would read as end of input. Descriptor 3 keeps the real pipe and is handed back
  // with `0<&3`. The shell then prints the worker's process id and waits, so it is still the
  // parent when it is killed.
  Worker shell({}, {"/bin/sh", "-c",
                    std::string("exec 3<&0; \"") + QM_BACKEND_EXE +
                        "\" --qm-worker plugin_host --standby 0<&3 & echo \"$!\"; wait"});
  // The worker inherits the shell's standard output, so its events arrive through the same pipe as
  // the echoed process id.
  ASSERT_TRUE(shell.wait_for("standby_ready"));
  pid_t worker = 0;
  // The echoed id and the readiness event come from two processes in no fixed order, so the id is
  // polled for, up to 50 times 20 ms, or one second.
  for (int i = 0; i < 50 && worker == 0; ++i) {
    for (const auto& t : shell.text_lines())
      if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0]))) worker = std::stoi(t);
    if (worker == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(worker, 0);
  // The worker's input stays open (this process holds the pipe), so only the
  // watchdog can end it.
  ::kill(shell.pid(), SIGKILL);
  int status = -1;
  pid_t got = 0;
  // `waitpid` with WNOHANG gives 0 while the adopted worker is still running and the worker's id
  // once it has ended. One hundred rounds of 50 ms make the 5 s named in the failure text.
  for (int i = 0; i < 100 && got != worker; ++i) {
    // Not our child (-1) until the shell is gone and the worker is adopted.
    got = ::waitpid(worker, &status, WNOHANG);
    if (got != worker) std::this_thread::sleep_for(50ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The subreaper mark is cleared and the shell stopped before any assertion, because a fatal one
  // returns from the test and would leave the mark on this process for the tests that follow.
  shell.stop();
  ASSERT_EQ(got, worker) << "the worker outlived its parent by more than 5 s";
  // Ending by a signal would fail here. The watchdog has to bring the worker to a normal exit, not
  // merely to its death.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- live runs against JACK ------------------------------------------------------

class LiveWorkerJack : public ::testing::Test {
 protected:
  // Runs before the body of each test in this fixture, so the bodies can take the audio server for
  // granted.
  void SetUp() override { REQUIRE_JACK(); }
};

TEST_F(LiveWorkerJack, ReadyThenNotesControllersGainStateAndShutdown) {
  // After the option come the positional arguments: plug-in path, sample rate, block size, latency
  // and output device.
  Worker w({"--qm-runtime=live1", QM_TEST_SYNTH_BUNDLE, "48000", "128", "low", ""});
  auto init = w.wait_for("plugin_init", 30s);
  ASSERT_TRUE(init) << "no plugin_init";
  {
    std::vector<std::string> keys;
    for (const auto& [k, v] : init->items()) keys.push_back(k);
    // The names are compared as a sequence, so adding, dropping, renaming or moving a field of
    // `plugin_init` fails this test.
    const std::vector<std::string> want = {"type",
                                           "plugin_name",
                                           "sample_rate",
                                           "buffer_size",
                                           "input_bus_count",
                                           "main_output_channels",
                                           "plugin_prepared",
                                           "plugin_activated",
                                           "audio_callback_running",
                                           "host_output_device",
                                           "processblock_called",
                                           "warmup_silent_block_peak",
                                           "is_instrument",
                                           "load_plugin_time",
                                           "warmup_time",
                                           "total_load_time",
                                           "rss_after_mb"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ((*init)["input_bus_count"], 0);
    EXPECT_EQ((*init)["plugin_prepared"], true);
    EXPECT_EQ((*init)["audio_callback_running"], true);
    // The warm-up runs before any note is sent, so the synth must give exact silence there, not
    // just a low level.
    EXPECT_EQ((*init)["warmup_silent_block_peak"], 0.0);
    EXPECT_EQ((*init)["host_output_device"], "system (system default)");
  }
  auto ready = w.wait_for("ready", 5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["path"], QM_TEST_SYNTH_BUNDLE);
  EXPECT_EQ((*ready)["is_instrument"], true);
  EXPECT_EQ((*ready)["engine"].size(), 9u);
  // The load timing report arrives as a log before plugin_init.
  bool report = false;
  // This searches the whole history instead of waiting, because the report was sent before the
  // `plugin_init` already received.
  for (const auto& e : w.events())
    if (e["type"] == "log" && e["message"].get<std::string>().rfind("VST LOAD TIMING\n", 0) == 0) {
      report = true;
      EXPECT_NE(e["message"].get<std::string>().find("- warmup/priming (56 blocks): "), std::string::npos);
    }
  EXPECT_TRUE(report);

  EXPECT_LT(w.max_meter(300ms), 0.001) << "silence before any note";
  w.send(Json{{"type", "note_on"}, {"note", 69}, {"velocity", 127}});
  // The level at full velocity and untouched volume is the reference for the ratio checked below.
  const double playing = w.max_meter(500ms);
  EXPECT_GT(playing, 0.05);
  // Controller 7 reaches the synth's Volume: half volume, about half the level.
  w.send(Json{{"type", "control_change"}, {"control", 7}, {"value", 64}});
  auto ack = w.wait_for("control_change_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["sent"], true);
  // Gives the new volume time to reach the meters, so that the window below does not open on a
  // peak from before the change.
  std::this_thread::sleep_for(100ms);
  const double half = w.max_meter(400ms);
  // The ratio should be 64 / 127, about 0.504, and anything from about 0.424 to 0.584 passes. A
  // peak read from meters is not exact enough for a tighter limit.
  EXPECT_NEAR(half / playing, 64.0 / 127.0, 0.08);
  // Gain is clamped to -48..12 dB and applied to the output.
  std::size_t cursor = w.count();
  // The request of -100 dB is answered with the clamped -48 dB. That is a factor of about 0.004,
  // so the level must fall below the 1% of `half` checked next.
  w.send(Json{{"type", "set_gain"}, {"gain_db", -100}});
  EXPECT_EQ((*w.wait_for("gain", 5s, &cursor))["gain_db"], -48.0);
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(w.max_meter(300ms), half * 0.01);
  // The gain arrives as text here and is still read as a number, then clamped from 20 to 12 dB.
  w.send(Json{{"type", "set_gain"}, {"gain_db", "20"}});
  EXPECT_EQ((*w.wait_for("gain", 5s, &cursor))["gain_db"], 12.0);
  // Back to 0 dB, so that the silence check after the note-off measures the note's end and not a
  // lowered output.
  w.send(Json{{"type", "set_gain"}, {"gain_db", 0}});
  EXPECT_EQ((*w.wait_for("gain", 5s, &cursor))["gain_db"], 0.0);
  w.send(Json{{"type", "note_off"}, {"note", 69}});
  // The note's release has to fade out before the window opens, or its tail would count as sound.
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(w.max_meter(300ms), 0.01) << "the note ended";

  // State: what get_state answers is already what the plug-in holds.
  w.send(cmd("get_state"));
  auto state = w.wait_for("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["current_state_hash"].get<std::string>().size(), 64u);
  // The state names the same instance as the ready event, so a caller can tell which loaded
  // plug-in it belongs to.
  EXPECT_EQ((*state)["instance_id"], (*ready)["instance_id"]);
  // The raw state goes back unchanged, so the restore is asked to apply what the plug-in already
  // holds.
  w.send(Json{{"type", "set_state"}, {"raw_state", (*state)["raw_state"]}});
  auto restored = w.wait_for("state_restored");
  ASSERT_TRUE(restored);
  // Applied all the same: a plug-in may recompute on a restore.
  EXPECT_EQ((*restored)["restored"], true);
  EXPECT_FALSE(restored->contains("reason"));
  EXPECT_EQ((*restored)["state_size"], (*state)["state_size"]);
  // The controller moved Volume, so the state differs from the one loaded.
  EXPECT_NE((*state)["initial_state_hash"], (*state)["current_state_hash"]);

  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, SuspendAndResumeTheStream) {
  // Only the path is given; the resume answer further down shows that the stream then runs at
  // 48000 Hz with blocks of 128.
  Worker w({QM_TEST_SYNTH_BUNDLE});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  // From here on one cursor runs through the test, so each wait must find an answer later than the
  // one before it. The order of the waits is therefore part of what is checked.
  std::size_t cursor = w.count();
  w.send(cmd("suspend_stream"));
  ASSERT_TRUE(w.wait_for("stream_suspended", 5s, &cursor));
  // Suspended and idle: a meter only every 25th tick, reporting the stream alive.
  const std::size_t before = w.count();
  std::this_thread::sleep_for(1000ms);
  std::size_t meters = 0;
  auto all = w.events();
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i]["type"] == "meter") {
      ++meters;
      EXPECT_EQ(all[i]["engine"]["stream_alive"], true);
      EXPECT_EQ(all[i]["engine"]["user_suspended"], true);
    }
  EXPECT_LE(meters, 1u);
  // A note reopens a suspended stream by itself.
  w.send(Json{{"type", "note_on"}, {"note", 60}});
  auto resumed = w.wait_for("stream_resumed", 5s, &cursor);
  ASSERT_TRUE(resumed);
  // This event holds nothing but its type, unlike the answer to an explicit `resume_stream` below,
  // which carries `ok` and the stream's settings.
  EXPECT_EQ(resumed->size(), 1u);
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("suspend_stream"));
  ASSERT_TRUE(w.wait_for("stream_suspended", 5s, &cursor));
  // An unreadable rate must not stop the resume: it is logged and dropped, and the stream comes
  // back on the settings it had.
  w.send(Json{{"type", "resume_stream"}, {"sample_rate", "abc"}});
  auto log = w.wait_for("log", 5s, &cursor);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["message"].get<std::string>().rfind("[RESUME] bad settings ignored: ", 0), 0u);
  // The log was matched first and moved the cursor past itself, so this also proves that the
  // complaint comes before the resume answer.
  auto r = w.wait_for("stream_resumed", 5s, &cursor);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["sample_rate"], 48000);
  EXPECT_EQ((*r)["blocksize"], 128);
  // A settings change restarts the stream with the new block size.
  w.send(Json{{"type", "change_settings"}, {"blocksize", 256}});
  // Only the block size was sent. The latency in the answer is the one already in force, so fields
  // left out of the request keep their values.
  auto restarted = w.wait_for("stream_restarted", 5s, &cursor);
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)["blocksize"], 256);
  EXPECT_EQ((*restarted)["latency"], "low");
  auto meter = w.wait_for("meter", 5s, &cursor);
  ASSERT_TRUE(meter);
  w.send(Json{{"type", "note_on"}, {"note", 72}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  // Closing standard input ends the worker in order.
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, AStreamThatCannotOpenEndsWithOneErrorAndStatusOne) {
  // The rate and block size are usable, and only the latency name is one the worker cannot open a
  // stream with.
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "128", "bogus"});
  EXPECT_EQ(w.wait_exit(30s), 1);
  std::size_t errors = 0;
  for (const auto& e : w.events()) {
    // Neither event may appear even though the plug-in itself loads, since a caller would take
    // either one as a sign that the worker is usable.
    EXPECT_NE(e["type"], "ready");
    EXPECT_NE(e["type"], "plugin_init");
    if (e["type"] == "error") {
      ++errors;
      EXPECT_EQ(e["error"].get<std::string>().rfind("Failed to start audio stream: ", 0), 0u) << e;
    }
  }
  EXPECT_EQ(errors, 1u) << "the first open fails silently, the retry reports";
}

TEST_F(LiveWorkerJack, EditorRequestsFailAsPluginEditorErrorsAndTheWorkerGoesOn) {
  Worker w({QM_TEST_SYNTH_BUNDLE});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  std::size_t cursor = w.count();
  w.send(cmd("open_editor"));
  // The opening is announced before it is tried, so a caller sees `editor_opening` even when the
  // editor then fails.
  ASSERT_TRUE(w.wait_for("editor_opening", 5s, &cursor));
  auto err = w.wait_for("editor_error", 5s, &cursor);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("Plugin editor failed: ", 0), 0u);
  w.send(cmd("get_callback_error"));
  // The editor's failure must not be stored as an error of the audio callback, so the text here
  // stays empty.
  EXPECT_EQ((*w.wait_for("callback_error", 5s, &cursor))["error"], "");
  w.send(Json{{"type", "note_on"}, {"note", 64}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, StandbyWorkerIgnoresNotesUntilItLoads) {
  Worker w({"--standby", "--qm-runtime=sb"});
  ASSERT_TRUE(w.wait_for("standby_ready"));
  w.send(Json{{"type", "note_on"}, {"note", 69}});
  // The rate and block size are unusable on purpose and the device name has spaces around it. The
  // init event shows the results: 48000, 128 and "system".
  w.send(Json{{"type", "load"},
              {"plugin_path", QM_TEST_SYNTH_BUNDLE},
              {"sample_rate", "abc"},
              {"blocksize", 0},
              {"latency", "high"},
              {"output_device", " system "}});
  auto init = w.wait_for("plugin_init", 30s);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["sample_rate"], 48000);
  EXPECT_EQ((*init)["buffer_size"], 128);
  EXPECT_EQ((*init)["host_output_device"], "system");
  ASSERT_TRUE(w.wait_for("ready", 5s));
  // A note received in standby is dropped, not queued for the plug-in that loads later.
  EXPECT_LT(w.max_meter(400ms), 0.001) << "the note sent before the load must not play";
  w.send(Json{{"type", "note_on"}, {"note", 69}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, CallbackKeepsUpWithNotesAtSmallBlocks) {
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "64"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  // At 48000 Hz and 64 frames a block the callback is due 750 times a second, so 10 s give about
  // 7500 calls. The limit of 7000 further down leaves some room but fails a callback that falls
  // behind.
  const auto end = std::chrono::steady_clock::now() + 10s;
  int note = 48;
  while (std::chrono::steady_clock::now() < end) {
    w.send(Json{{"type", "note_on"}, {"note", note}, {"velocity", 90}});
    std::this_thread::sleep_for(50ms);
    w.send(Json{{"type", "note_off"}, {"note", note}});
    // The note climbs from 48 to 84 and starts again, 37 keys in all. At 50 ms a key, the 10 s
    // hold up to 200 notes, or about five passes.
    note = note == 84 ? 48 : note + 1;
  }
  // Counting from here makes the wait return a meter sent after the load, whose counters cover all
  // of it.
  std::size_t cursor = w.count();
  auto meter = w.wait_for("meter", 5s, &cursor);
  ASSERT_TRUE(meter);
  const Json& engine = (*meter)["engine"];
  // The dummy server's own missed cycles on a busy machine reach the stream
  // as underflows too (a few percent under heavy load, none on an idle
  // machine); a callback that cannot keep up misses most cycles and falls
  // short of the cycle count below.
  EXPECT_LE(engine["underruns"].get<std::int64_t>() * 20, engine["callbacks"].get<std::int64_t>()) << engine;
  EXPECT_EQ(engine["blocksize"], 64);
  EXPECT_GT(engine["callbacks"].get<std::int64_t>(), 7000);
  EXPECT_EQ(engine["callback_error"], "");
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

// ---- capture and offline render ---------------------------------------------------

// The files that a stopped or finished run left in the samples folder.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed, a folder that does not exist yields an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be compared with fixed lists. The
  // order is by character: hidden names starting with a dot come before letters, and
  // "Cap_57_127.wav" comes before "Cap_57_64.wav".
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LiveWorkerJack, CaptureWritesTakesAtTheirPitchWithRegionsSfzAndSidecar) {
  OutputFolder out;
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  // Two notes at two velocities, each pair splitting the velocity range at 95/96, plus one legato
  // job. The legato job asks for the file name that the first job already uses, to force a name
  // clash within the run.
  Json plan = {{"output_dir", out.path.string()},
               {"project_name", "Live"},
               {"sustain_time", 0.5},
               {"jobs", Json::array({capture_job(57, 64, 0, 95), capture_job(57, 127, 96, 127),
                                     capture_job(69, 64, 0, 95), capture_job(69, 127, 96, 127),
                                     // A legato take never replaces: it gets the next free name.
                                     Json{{"kind", "legato"},
                                          {"source", 57},
                                          {"target", 69},
                                          {"velocity", 100},
                                          {"direction", "down"},
                                          {"replace_existing", true},
                                          {"output_filename", "Cap_57_64.wav"}}})}};
  std::size_t cursor = w.count();
  w.send(Json{{"type", "start_capture"}, {"plan", plan}});
  auto done = w.wait_for("capture_complete", 60s, &cursor);
  ASSERT_TRUE(done) << "no capture_complete";
  EXPECT_EQ((*done)["cancelled"], false);
  EXPECT_EQ((*done)["partial"], false);
  EXPECT_EQ((*done)["failed_jobs"], Json::array());
  EXPECT_EQ((*done)["sfz_path"], (out.path / "Live.sfz").string());
  const Json& regions = (*done)["regions"];
  // Fatal, because the checks below index regions 0 to 4.
  ASSERT_EQ(regions.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& r = regions[i];
    // Region i is compared with job i, so the regions must come back in the order of the jobs.
    const Json job = plan["jobs"][i];
    EXPECT_EQ(r["pitch_keycenter"], job["note"]);
    EXPECT_EQ(r["lokey"], job["lo_key"]);
    EXPECT_EQ(r["hivel"], job["hi_vel"]);
    const std::filesystem::path wav = r["absolute_path"].get<std::string>();
    const auto [audio, rate] = model::load_audio_as_channel_first(wav);
    EXPECT_EQ(rate, 48000);
    // A sustain of 0.5 s at 48000 Hz is 24000 frames; the limit sits a little lower and catches
    // takes that were cut short.
    EXPECT_GT(audio.frames(), 20000u) << wav;
    const auto pitch = detect_pitch(audio, rate);
    ASSERT_TRUE(pitch.has_value()) << wav;
    // The pitch is measured from the sound in note numbers and must lie within a quarter of a
    // semitone. This catches a take stored under the wrong note, which a check of the region's
    // fields alone would miss.
    EXPECT_NEAR(*pitch, job["note"].get<double>(), 0.25) << wav;
    const auto smpl = model::read_wav_sampler_metadata(wav);
    ASSERT_TRUE(smpl.has_value()) << wav;
    // The key is also written into the WAV file itself, so a sampler that reads only the file
    // finds the same root note.
    EXPECT_EQ((*smpl)["pitch_keycenter"], job["note"]) << wav;
    EXPECT_GT(r["peak_db"].get<double>(), -40.0);
  }
  // Every job reported its progress with the level it reached.
  int progress = 0;
  for (const auto& e : w.events())
    if (e["type"] == "capture_progress") {
      ++progress;
      EXPECT_TRUE(e.contains("peak_db")) << e;
    }
  // One progress event per job, the legato job included.
  EXPECT_EQ(progress, 5);
  const Json& legato = regions[4];
  // "Cap_57_64.wav" was taken by the first job, so the legato take becomes "Cap_57_64_2.wav"
  // although it asked to replace.
  EXPECT_EQ(legato["fileName"], "Cap_57_64_2.wav");
  EXPECT_EQ(legato["layerIndex"], 2);
  EXPECT_EQ(legato["layerName"], "Legato Down");
  EXPECT_EQ(legato["type"], "legato_down");
  EXPECT_EQ(legato["sourceNote"], 57);
  EXPECT_EQ(legato["preTriggerTime"], 80);
  {
    const auto [audio, rate] = model::load_audio_as_channel_first(legato["absolute_path"].get<std::string>());
    const auto pitch = detect_pitch(audio, rate);
    ASSERT_TRUE(pitch.has_value());
    // The source note is 57, but the take must sound at the target, 69: the recording holds the
    // note arrived at.
    EXPECT_NEAR(*pitch, 69.0, 0.25);
  }

  const std::string sfz = read_file(out.path / "Live.sfz");
  EXPECT_EQ(sfz.rfind("// SFZ Instrument: Live (real-time capture)\n<group>\n  ampeg_release=0.1\n\n", 0), 0u);
  // Samples are named relative to the SFZ file, so the instrument folder can be moved as a whole.
  // Each key range reaches one key to either side of its note, and the velocity bounds are those
  // of the job.
  for (const char* line : {"sample=Samples/Cap_57_64.wav pitch_keycenter=57 lokey=56 hikey=58 lovel=0 hivel=95",
                           "sample=Samples/Cap_69_127.wav pitch_keycenter=69 lokey=68 hikey=70 lovel=96 hivel=127"})
    EXPECT_NE(sfz.find(line), std::string::npos) << line << "\n" << sfz;
  const Json sidecar = parse_json(read_file(out.path / "autosampler.json"));
  EXPECT_EQ(sidecar["config"]["mode"], "realtime");
  EXPECT_EQ(sidecar["config"]["sampleRate"], 48000);
  EXPECT_EQ(sidecar["regions"].size(), 5u);
  EXPECT_EQ(folder_names(out.path / "Samples"),
            (std::vector<std::string>{"Cap_57_127.wav", "Cap_57_64.wav", "Cap_57_64_2.wav", "Cap_69_127.wav",
                                      "Cap_69_64.wav"}));

  // The live stream played on throughout and still plays.
  w.send(Json{{"type", "note_on"}, {"note", 69}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, CaptureRefusalsCancelAndFailedJobs) {
  OutputFolder out;
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  std::size_t cursor = w.count();

  // No usable plan, or a name that would leave the folder: refused before
  // anything is written, and the worker is free again at once.
  w.send(Json{{"type", "start_capture"}, {"plan", nullptr}});
  auto err = w.wait_for("capture_error", 5s, &cursor);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"], "Capture plan is missing.");
  w.send(Json{{"type", "start_capture"},
              {"plan", {{"output_dir", out.path.string()}, {"project_name", "../escape"}, {"jobs", Json::array()}}}});
  err = w.wait_for("capture_error", 5s, &cursor);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("Invalid project name: ", 0), 0u) << *err;
  // The folder itself must not exist yet, so both refusals come before the run creates anything on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(out.path));

  // A killed run's claim (marker, empty placeholder, part file) goes before
  // the next run writes; a claim of a live owner stays.
  pid_t dead = ::fork();
  // The child leaves through `_exit`, so it does not run the parent's exit handlers or flush its
  // buffered test output a second time. Once the parent has waited for it, its process id names no
  // running process, which is what the stale claim needs.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::filesystem::create_directories(out.path / "Samples");
  const std::string dead_tag = "." + std::to_string(dead) + ".claim";
  // A claim's marker is a dot, the take's name, the owner's process id and ".claim": for process
  // 4321 it would be ".Left.wav.4321.claim". "Left" belongs to the ended child, and "Mine" to this
  // test process, which is alive throughout.
  const std::vector<std::string> leftovers = {".Left.wav" + dead_tag, "Left.wav", "Left.wav.part",
                                              ".Mine.wav." + std::to_string(::getpid()) + ".claim", "Mine.wav"};
  for (const std::string& name : leftovers) std::ofstream(out.path / "Samples" / name) << "";

  // A job whose note cannot be read fails alone; when every job fails the
  // run ends in an error, and the finished instrument already in the folder
  // (and its sidecar, which other projects may share) stays as it was.
  const std::string kept_sfz = "<region> sample=Samples/Mine.wav lokey=60 hikey=60\n";
  // Both project files get known contents before the failing run, so any rewrite, even one that
  // leaves a valid file, shows up as a difference.
  const std::string kept_sidecar = R"({"project_name": "Instrument", "regions": [{"sample": "Samples/Mine.wav"}]})";
  std::ofstream(out.path / "Instrument.sfz") << kept_sfz;
  std::ofstream(out.path / "autosampler.json") << kept_sidecar;
  const auto text_of = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // "C4" stands where a note number is expected, so the only job of the run fails.
  w.send(Json{{"type", "start_capture"},
              {"plan",
               {{"output_dir", out.path.string()},
                {"jobs", Json::array({Json{{"note", "C4"}, {"velocity", 100}, {"output_filename", "x.wav"}}})}}}});
  err = w.wait_for("capture_error", 15s, &cursor);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("All 1 capture job(s) failed. First error: ", 0), 0u) << *err;
  EXPECT_EQ(text_of(out.path / "Instrument.sfz"), kept_sfz);
  EXPECT_EQ(text_of(out.path / "autosampler.json"), kept_sidecar);
  // The three "Left" files are gone, and the "Mine" pair is still there even though its take is
  // empty: whether the owner is alive decides, not the size of the file.
  EXPECT_EQ(folder_names(out.path / "Samples"),
            (std::vector<std::string>{".Mine.wav." + std::to_string(::getpid()) + ".claim", "Mine.wav"}));
  // So does a run given no jobs: it completes with nothing to name.
  w.send(Json{{"type", "start_capture"}, {"plan", {{"output_dir", out.path.string()}, {"jobs", Json::array()}}}});
  auto empty = w.wait_for("capture_complete", 15s, &cursor);
  ASSERT_TRUE(empty);
  // Null and not a path, because no instrument was written; the older one in the folder is not
  // claimed as this run's result.
  EXPECT_EQ((*empty)["sfz_path"], nullptr);
  EXPECT_EQ((*empty)["regions"], Json::array());
  EXPECT_EQ(text_of(out.path / "Instrument.sfz"), kept_sfz);
  EXPECT_EQ(text_of(out.path / "autosampler.json"), kept_sidecar);
  // Clears the folder, so that the file count after the next run covers that run's takes alone.
  std::filesystem::remove_all(out.path / "Samples");
  std::filesystem::remove(out.path / "Instrument.sfz");
  std::filesystem::remove(out.path / "autosampler.json");

  // A failed job goes on to the next; a cancel after the third of five jobs
  // lets the running job finish, then stops.
  Json jobs = Json::array();
  for (int n = 60; n < 65; ++n) jobs.push_back(capture_job(n, 100, 0, 127));
  // Job 2 of the five, note 62, gets a note that cannot be read. Its label is what the progress
  // event and the failure list call it by.
  jobs[2]["note"] = "not a note";
  jobs[2]["label"] = "odd one";
  w.send(Json{{"type", "start_capture"},
              {"plan",
               {{"output_dir", out.path.string()}, {"project_name", "Cut"}, {"sustain_time", 0.4}, {"jobs", jobs}}}});
  auto first = w.wait_for("capture_progress", 15s, &cursor);
  ASSERT_TRUE(first);
  // Sent when only the first of five jobs is done, so the run is still busy. The refusal must
  // leave that run untouched, as the later progress events show.
  w.send(Json{{"type", "start_capture"}, {"plan", Json::object()}});
  err = w.wait_for("capture_error", 5s, &cursor);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"], "A capture is already running.");
  auto second = w.wait_for("capture_progress", 15s, &cursor);
  ASSERT_TRUE(second);
  auto third = w.wait_for("capture_progress", 15s, &cursor);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["note_name"], "odd one");
  // A failed job still reports progress, so the count stays complete, but it carries an error in
  // place of a level.
  EXPECT_FALSE(third->contains("peak_db"));
  EXPECT_FALSE((*third).value("error", "").empty()) << *third;
  w.send(cmd("cancel_render"));
  auto done = w.wait_for("capture_complete", 20s, &cursor);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["cancelled"], true);
  EXPECT_EQ((*done)["partial"], true);
  ASSERT_EQ((*done)["failed_jobs"].size(), 1u) << *done;
  EXPECT_EQ((*done)["failed_jobs"][0]["label"], "odd one");
  // Jobs 0 and 1 gave takes and job 2 failed. Job 3 may or may not have started when the cancel
  // arrived, so two or three takes are both correct.
  const std::size_t made = (*done)["regions"].size();
  EXPECT_GE(made, 2u);
  EXPECT_LE(made, 3u);
  // Only whole takes remain: no part files, no claims.
  const auto names = folder_names(out.path / "Samples");
  EXPECT_EQ(names.size(), made) << ::testing::PrintToString(names);
  for (const auto& n : names) EXPECT_EQ(n.substr(n.size() - 4), ".wav") << n;

  // A project file that cannot take its name (a folder where the sidecar
  // goes) ends the run in an error naming it, not a completion; the other
  // project file is not left behind either, nor any temporary.
  OutputFolder blocked;
  // A folder with something in it stands where the sidecar should go, so no file can be moved onto
  // that name. The entry "kept" shows later that the folder was not emptied to make room.
  std::filesystem::create_directories(blocked.path / "autosampler.json" / "kept");
  w.send(Json{{"type", "start_capture"},
              {"plan",
               {{"output_dir", blocked.path.string()},
                {"sustain_time", 0.2},
                {"jobs", Json::array({capture_job(60, 100, 0, 127)})}}}});
  err = w.wait_for("capture_error", 15s, &cursor);
  ASSERT_TRUE(err);
  const std::string text = (*err)["error"].get<std::string>();
  EXPECT_EQ(text.rfind("Could not write the project files: ", 0), 0u) << text;
  EXPECT_NE(text.find("autosampler.json"), std::string::npos) << text;
  // The takes folder stays, but the SFZ file is absent: an instrument without its sidecar is not
  // left as if the run had succeeded.
  EXPECT_EQ(folder_names(blocked.path), (std::vector<std::string>{"Samples", "autosampler.json"}));
  EXPECT_EQ(folder_names(blocked.path / "autosampler.json"), std::vector<std::string>{"kept"});
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0) << ::testing::PrintToString(w.stderr_lines());
}

TEST_F(LiveWorkerJack, OfflineRenderRelaysTheBatchAndTheStreamPlaysAgain) {
  OutputFolder out;
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  std::size_t cursor = w.count();
  // Keys 60 to 62 in steps of 1 make three notes. Parallel rendering is off, so the render stays
  // on the live instance.
  Json payload = {{"output_dir", out.path.string()},
                  {"project_name", "Off"},
                  {"start_note", 60},
                  {"end_note", 62},
                  {"step_size", 1},
                  {"sustain_time", 0.2},
                  {"release_time", 0.1},
                  {"parallel_render", false}};
  w.send(Json{{"type", "offline_render"}, {"plan", nullptr}, {"payload", payload}});
  auto done = w.wait_for("capture_complete", 120s, &cursor);
  ASSERT_TRUE(done) << "no capture_complete";
  EXPECT_EQ((*done)["success"], true);
  EXPECT_EQ((*done)["sfz_path"], (out.path / "Off.sfz").string());
  EXPECT_TRUE(std::filesystem::exists(out.path / "Off.sfz"));
  // A set, because the check concerns which keys were covered, not how many regions each key has.
  std::set<std::int64_t> keys;
  for (const auto& r : (*done)["regions"]) keys.insert(r["pitch_keycenter"].get<std::int64_t>());
  EXPECT_EQ(keys, (std::set<std::int64_t>{60, 61, 62}));
  int progress = 0;
  for (const auto& e : w.events())
    if (e["type"] == "capture_progress") {
      ++progress;
      for (const char* k : {"current", "total", "note_name", "velocity"}) EXPECT_TRUE(e.contains(k)) << e;
    }
  // At least three, one per note; further progress events from the batch are allowed.
  EXPECT_GE(progress, 3);
  // A capture asked for right after the outcome waits for the test note
  // instead of failing as "already running".
  OutputFolder again;
  w.send(Json{{"type", "start_capture"},
              {"plan",
               {{"output_dir", again.path.string()},
                {"project_name", "Again"},
                {"sustain_time", 0.2},
                {"jobs", Json::array({capture_job(60, 100, 0, 127)})}}}});
  auto second = w.wait_for("capture_complete", 60s, &cursor);
  ASSERT_TRUE(second) << "the capture after the render never completed";
  EXPECT_EQ((*second)["sfz_path"], (again.path / "Again.sfz").string());
  // Searches the whole history, so a refusal that arrived before the second completion is caught
  // too.
  for (const auto& e : w.events()) EXPECT_NE(e["type"], "capture_error") << e;
  // The run ends after the stream came back and the test note sounded.
  bool released = false;
  // Completion is reported before the worker has finished handing the engine back, so its last log
  // line is polled for, up to 100 times 100 ms, or 10 s.
  for (int i = 0; i < 100 && !released; ++i) {
    for (const auto& e : w.events())
      if (e["type"] == "log" && e["message"] == "[KONTAKT HOST] engine release done; capture_busy=false")
        released = true;
    if (!released) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(released);
  // Checked only after the release line has been seen, because a warning about a stream that did
  // not return could otherwise arrive after the check.
  for (const auto& e : w.events()) {
    EXPECT_NE(e["type"], "engine_warning") << e;
    if (e["type"] == "log") {
      EXPECT_NE(e["message"], "[KONTAKT HOST] realtime mode restored=False");
    }
  }
  w.send(Json{{"type", "note_on"}, {"note", 69}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

// The stream an offline render stopped comes back on the settings asked
// for while the render ran, not on those it was stopped with.
TEST_F(LiveWorkerJack, AStreamStoppedForARenderComesBackOnTheSettingsAskedMeanwhile) {
  OutputFolder out;
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  std::size_t cursor = w.count();
  // Keys 48 to 84 are 37 notes of a second and a half each, so that the render is still busy when
  // the settings change is sent.
  Json payload = {{"output_dir", out.path.string()},
                  {"project_name", "Off"},
                  {"start_note", 48},
                  {"end_note", 84},
                  {"step_size", 1},
                  {"sustain_time", 1.0},
                  {"release_time", 0.5},
                  {"parallel_render", false}};
  w.send(Json{{"type", "offline_render"}, {"plan", nullptr}, {"payload", payload}});
  bool stopped = false;
  // A short step of 10 ms, so that the change goes out soon after the stream stops and well before
  // the render can end.
  for (int i = 0; i < 300 && !stopped; ++i) {
    for (const auto& e : w.events())
      stopped = stopped || (e["type"] == "log" && e["message"] == "[KONTAKT HOST] transport stop done");
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped);
  // The stream is stopped at this point, so the new block size cannot be applied now and has to be
  // remembered until the stream returns.
  w.send(Json{{"type", "change_settings"}, {"blocksize", 128}});
  ASSERT_TRUE(w.wait_for("capture_complete", 120s, &cursor)) << "no capture_complete";
  bool released = false, deferred = false;
  for (int i = 0; i < 100 && !released; ++i) {
    // Each pass reads the whole snapshot without stopping at the release line. A deferral logged
    // before the release is therefore always noted by the time the loop ends.
    for (const auto& e : w.events()) {
      if (e["type"] != "log") continue;
      released = released || e["message"] == "[KONTAKT HOST] engine release done; capture_busy=false";
      deferred = deferred || e["message"] == "[STREAM] change_settings deferred while a capture/render owns the "
                                             "stream (48000 Hz / 128)";
    }
    if (!released) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(released);
  EXPECT_TRUE(deferred) << "the change came after the render";
  for (const auto& e : w.events()) EXPECT_NE(e["type"], "engine_warning") << e;
  // Meters from before the render report 256, so only one that arrives from now on can show which
  // size the stream came back with.
  std::size_t meters = w.count();
  auto meter = w.wait_for("meter", 5s, &meters);
  ASSERT_TRUE(meter);
  EXPECT_EQ((*meter)["engine"]["blocksize"], 128) << *meter;
  EXPECT_EQ((*meter)["engine"]["stream_alive"], true) << *meter;
  w.send(Json{{"type", "note_on"}, {"note", 69}});
  EXPECT_GT(w.max_meter(500ms), 0.05);
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

// A sharded offline render on the live instance: its shard processes start
// as the render begins, while the stream stops and the instance settles,
// and the batch takes those; every take comes back, and no shard outlives
// the run.
TEST_F(LiveWorkerJack, AShardedOfflineRenderTakesTheShardsStartedForIt) {
  OutputFolder out;
  ::setenv("BRANNOCK_PARALLEL", "1", 1);
  // The variable is set only around this line: the worker copies the environment when it is
  // constructed, and later workers in this process must not get the setting.
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ::unsetenv("BRANNOCK_PARALLEL");
  ASSERT_TRUE(w.wait_for("ready", 30s));
  std::size_t cursor = w.count();
  // Keys 48 to 63 are 16 notes, shared between the two plug-in instances asked for.
  const Json payload = {{"output_dir", out.path.string()},
                        {"project_name", "Shards"},
                        {"start_note", 48},
                        {"end_note", 63},
                        {"step_size", 1},
                        {"sustain_time", 0.1},
                        {"release_time", 0.05},
                        {"parallel_render_workers", 2}};
  w.send(Json{{"type", "offline_render"}, {"plan", nullptr}, {"payload", payload}});
  auto done = w.wait_for("capture_complete", 120s, &cursor);
  ASSERT_TRUE(done) << "no capture_complete";
  EXPECT_EQ((*done)["success"], true);
  EXPECT_EQ((*done)["failed_jobs"], Json::array());
  std::set<std::int64_t> keys;
  for (const auto& r : (*done)["regions"]) {
    keys.insert(r["pitch_keycenter"].get<std::int64_t>());
    EXPECT_TRUE(std::filesystem::exists(r["absolute_path"].get<std::string>())) << r;
  }
  // All 16 keys must be present, so neither shard's share was lost when the results were joined.
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ((*done)["samples"], (*done)["regions"]);
  bool sharded = false;
  for (const auto& e : w.events())
    if (e["type"] == "log" && e["message"].is_string() &&
        e["message"].get<std::string>().rfind("[PARALLEL] Rendering sustain layer on 2 plugin instances", 0) == 0)
      sharded = true;
  // The result would look the same from a render on one instance, so the log line is needed to
  // prove that the work was split.
  EXPECT_TRUE(sharded) << "the render was not split";
  std::vector<pid_t> left = qm::test::children_of(w.pid());
  // The shards may take a moment to end after completion is reported, so they get up to 10 s. The
  // worker must still be running here: if it had ended, its children would have passed to another
  // parent and the list would be empty for the wrong reason.
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = qm::test::children_of(w.pid());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " shard process(es) outlived the run";
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
}

// A worker killed while its offline render writes takes leaves no take
// under its name that is not whole: until a take's group is synced, its name
// holds only the empty claim (with its hidden marker) and the data waits in
// its ".part" file. The next run into the folder sweeps all of it.
TEST_F(LiveWorkerJack, KillMidRenderLeavesNoPartialTakeUnderItsName) {
  REQUIRE_JACK();
  OutputFolder out;
  // Keys 24 to 108 are 85 takes of a second each, enough that the kill after four progress events
  // lands in the middle of the run.
  const Json payload = {{"output_dir", out.path.string()},
                        {"project_name", "Kill"},
                        {"start_note", 24},
                        {"end_note", 108},
                        {"step_size", 1},
                        {"sustain_time", 1.0},
                        {"release_time", 0.0},
                        {"add_release", false},
                        {"parallel_render", false}};
  const std::filesystem::path samples = out.path / "Samples";
  {
    Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
    ASSERT_TRUE(w.wait_for("ready", 30s));
    std::size_t cursor = w.count();
    w.send(Json{{"type", "offline_render"}, {"plan", payload}});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.wait_for("capture_progress", 60s, &cursor));
    // SIGKILL cannot be caught, so the worker gets no chance to tidy its folder, and what remains
    // is exactly what was on disk at that moment.
    ASSERT_EQ(::kill(w.pid(), SIGKILL), 0);
    // The status is not checked, since the process died by a signal. The wait makes sure that it
    // is gone before the folder is read.
    w.wait_exit();
    // If the render had completed, the folder checks below would pass without testing anything.
    for (const auto& e : w.events()) ASSERT_NE(e["type"], "capture_complete") << "the render ended before the kill";
  }
  // The project files are written only after the takes, so an interrupted run must leave neither
  // of them.
  EXPECT_FALSE(std::filesystem::exists(out.path / "Kill.sfz"));
  EXPECT_FALSE(std::filesystem::exists(out.path / "autosampler.json"));
  int in_flight = 0;
  for (const std::string& name : folder_names(samples)) {
    // Markers and part files are counted, not rejected, as they are what an interrupted run is
    // expected to leave.
    if (name[0] == '.' || name.ends_with(".part")) {
      ++in_flight;
      continue;
    }
    const auto size = std::filesystem::file_size(samples / name);
    if (size == 0) continue;  // a claim, swept below
    // Anything else under a take's name is the whole take.
    const auto [audio, rate] = model::load_audio_as_channel_first(samples / name);
    EXPECT_EQ(rate, 48000) << name;
    // One second at 48000 Hz is 48000 frames, so a file cut off during writing falls below the
    // limit or fails to load.
    EXPECT_GT(audio.frames(), 40000u) << name;
  }
  // Without something in flight the kill would have fallen between takes, and the checks above
  // would say nothing about partial files.
  EXPECT_GT(in_flight, 0) << "nothing was in flight when the worker died";

  // The next run into the folder sweeps the claims and temporaries first.
  Worker again({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(again.wait_for("ready", 30s));
  std::size_t cursor = again.count();
  // A small range inside the killed one, so the second run is short and works on names that the
  // first run has used.
  Json small = payload;
  small["start_note"] = 60;
  small["end_note"] = 61;
  again.send(Json{{"type", "offline_render"}, {"plan", small}});
  auto done = again.wait_for("capture_complete", 120s, &cursor);
  ASSERT_TRUE(done);
  // Every file in the folder is checked, not just the two new notes, so leftovers at other keys
  // must be gone as well.
  for (const std::string& name : folder_names(samples)) {
    EXPECT_NE(name[0], '.') << name;
    EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_GT(std::filesystem::file_size(samples / name), 0u) << name;
  }
  again.send(cmd("shutdown"));
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(LiveWorkerJack, ShutdownDuringACaptureEndsAfterTheRunningTake) {
  OutputFolder out;
  Worker w({QM_TEST_SYNTH_BUNDLE, "48000", "256"});
  ASSERT_TRUE(w.wait_for("ready", 30s));
  Json jobs = Json::array();
  // Ten jobs, so that after the first progress event nine are left for the shutdown to cut off.
  for (int n = 60; n < 70; ++n) jobs.push_back(capture_job(n, 100, 0, 127));
  std::size_t cursor = w.count();
  w.send(Json{{"type", "start_capture"},
              {"plan", {{"output_dir", out.path.string()}, {"sustain_time", 0.5}, {"jobs", jobs}}}});
  ASSERT_TRUE(w.wait_for("capture_progress", 15s, &cursor));
  // Timed from the shutdown request, so the time spent on loading and on the first take does not
  // count against the limit.
  const auto t0 = std::chrono::steady_clock::now();
  w.send(cmd("shutdown"));
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Whole takes only: the running one finished, nothing half-written.
  for (const auto& n : folder_names(out.path / "Samples")) EXPECT_EQ(n.substr(n.size() - 4), ".wav") << n;
  // Fewer than ten files shows that the shutdown ended the run early, where the time limit alone
  // could be met by a fast machine finishing every job.
  EXPECT_LT(folder_names(out.path / "Samples").size(), 10u);
}

}  // namespace
}  // namespace qm::sampling
