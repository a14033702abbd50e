// Real live plug-in workers of the built backend on the test synth, against
// the JACK server's dummy backend, driven by the host control: the monitor
// follows the load and the meters, a killed worker is reported as a crash
// and blacklisted, the load watchdog gives up on a worker that never gets
// ready, a standby worker takes a load, parked workers are resumed and
// evicted, and the exit hook leaves no worker behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <signal.h>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "host_control_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "qm_test_plugins.hpp"
#include "tests/tools/jack_required.hpp"

namespace qm::sampling {
namespace {

struct PrivateAppData {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qm_host_live_data_" + std::to_string(::getpid()));
  PrivateAppData() {
    std::filesystem::create_directories(dir);
    ::setenv("QUILLMERE_USER_DATA", dir.c_str(), 1);
  }
  ~PrivateAppData() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
} kAppData;

using namespace testing;
using namespace std::chrono_literals;

// Our test program is not the backend: workers are started from the built
// backend, which the host control then treats as a foreign launch command.
const LaunchCmd kLaunch{QM_BACKEND_EXE};

std::string state() { return app::plugin_load_status().get().value("state", ""); }

class HostControlLive : public ::testing::Test {
 protected:
  void SetUp() override { reset_live_state(); }
  void TearDown() override { reset_live_state(); }

  // A worker that loads `plugin` at start, made current under a new generation.
  LiveProc start_current(const std::string& plugin) {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    const std::int64_t generation = ++live.generation;
    auto proc =
        spawn_live_worker(plugin_host_cmd(kLaunch, {plugin, "48000", "128", "low", "", worker_runtime_marker()}),
                          LiveReaderSpec{plugin, generation});
    proc->generation = generation;
    live.proc = proc;
    live.path = plugin;
    live.stderr_tail.clear();
    app::set_plugin_status("loading", plugin);
    return proc;
  }
  bool current_is(const LiveProc& proc) {
    std::lock_guard lock(app::live_worker().lock);
    return app::live_worker().proc == proc;
  }
};

TEST_F(HostControlLive, MonitorFollowsTheLoadTheMetersAndTheStateCapture) {
  REQUIRE_JACK();
  {
    std::lock_guard lock(app::live_worker().lock);
    app::live_worker().tempo = 97.0;
  }
  auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();
  EXPECT_EQ(app::plugin_load_status().get()["path"], QM_TEST_SYNTH_BUNDLE);
  EXPECT_EQ(app::plugin_engine_status().get().size(), 13u);

  ASSERT_TRUE(plugins::send_to_plugin_host(Json{{"type", "note_on"}, {"note", 69}, {"velocity", 127}}));
  EXPECT_TRUE(eventually([] { return app::plugin_meter_status().get()["left"].get<double>() > 0.05; }, 10s))
      << app::plugin_meter_status().get().dump();
  ASSERT_TRUE(plugins::send_to_plugin_host(Json{{"type", "set_gain"}, {"gain_db", -6.0}}));
  EXPECT_TRUE(eventually([] { return app::plugin_meter_status().get()["gain_db"] == -6.0; }, 10s));
  plugins::send_to_plugin_host(Json{{"type", "note_off"}, {"note", 69}});
  // The meter reads the level of its last window: once the release (0.2 s)
  // is over it reads silence, well within 2 s of the note's end.
  EXPECT_TRUE(eventually([] { return app::plugin_meter_status().get()["left"].get<double>() < 0.001; }, 2s))
      << app::plugin_meter_status().get().dump();

  // The state travels through the monitor to the capture that asked.
  Json captured = plugins::capture_plugin_state();
  ASSERT_TRUE(captured.contains("raw_state")) << captured.dump();
  EXPECT_FALSE(captured["raw_state"].get<std::string>().empty());
  EXPECT_EQ(captured["current_state_hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(plugins::remember_state_for_restart(QM_TEST_SYNTH_BUNDLE));
  EXPECT_TRUE(app::discard_pending_plugin_state(std::string(QM_TEST_SYNTH_BUNDLE)));

  // A clean stop: no crash report, the slot empty.
  {
    std::lock_guard lock(app::live_worker().lock);
    stop_plugin_host_locked();
  }
  EXPECT_FALSE(proc->running());
  EXPECT_EQ(proc->process->exit_signal(), std::nullopt);
  EXPECT_EQ(state(), "ready");
  EXPECT_FALSE(plugins::blacklist_snapshot().contains(QM_TEST_SYNTH_BUNDLE));
}

// A worker's death after loading is named, with its last error lines; only
// a crash is held against the plug-in, not a kill from outside.
TEST_F(HostControlLive, AWorkerDeadAfterLoadingIsNamedWithItsLastErrorLines) {
  REQUIRE_JACK();
  struct Case {
    int signal;
    const char* death;
    bool blamed;
  };
  for (const Case& c :
       {Case{SIGKILL, "The plug-in host was ended from outside after loading (signal 9, SIGKILL).", false},
        Case{SIGABRT, "The plug-in crashed after loading (signal 6, SIGABRT).", true}}) {
    SCOPED_TRACE(c.death);
    auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
    ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();
    std::vector<std::string> tail;
    ::kill(proc->pid(), c.signal);
    ASSERT_TRUE(eventually([] { return state() == "error"; }, 10s));
    ASSERT_TRUE(eventually([&] { return !current_is(proc); }, 5s));
    {
      std::lock_guard lock(app::live_worker().lock);
      tail.assign(app::live_worker().stderr_tail.begin(), app::live_worker().stderr_tail.end());
    }
    std::string lines;
    for (std::size_t i = tail.size() > 8 ? tail.size() - 8 : 0; i < tail.size(); ++i) {
      lines += tail[i];
      if (i + 1 < tail.size()) lines += "\n";
    }
    const std::string error = app::plugin_load_status().get()["error"];
    EXPECT_EQ(error.rfind(c.death, 0), 0u) << error;
    if (!lines.empty()) {
      EXPECT_NE(error.find(" Its last output: "), std::string::npos) << error;
      // As much of the last lines as fits, their end kept.
      const std::string shown = error.substr(error.find(" Its last output: ") + 18);
      EXPECT_EQ(lines.substr(lines.size() - std::min(lines.size(), shown.size())), shown);
    }
    const Json record = plugins::blacklist_snapshot()[QM_TEST_SYNTH_BUNDLE];
    if (c.blamed) {
      EXPECT_EQ(record["kind"], "crash");
      EXPECT_EQ(record["error"], error);
    } else {
      EXPECT_TRUE(record.is_null()) << record.dump();
    }
    plugins::set_blacklist_entry(QM_TEST_SYNTH_BUNDLE, std::nullopt);
  }
}

TEST_F(HostControlLive, AWorkerKilledWhileLoadingGivesTheSignalText) {
  REQUIRE_JACK();
  auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
  ::kill(proc->pid(), SIGKILL);
  ASSERT_TRUE(eventually([] { return state() == "error"; }, 10s));
  const std::string error = app::plugin_load_status().get()["error"];
  EXPECT_EQ(error.rfind("The plug-in host was ended from outside while loading (signal 9, SIGKILL).", 0), 0u) << error;
  // Ended from outside: nothing is held against the plug-in.
  EXPECT_FALSE(plugins::blacklist_snapshot().contains(QM_TEST_SYNTH_BUNDLE));
  plugins::set_blacklist_entry(QM_TEST_SYNTH_BUNDLE, std::nullopt);
}

TEST_F(HostControlLive, WatchdogWarnsOnceThenFailsALoadThatNeverGetsReady) {
  REQUIRE_JACK();
  auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
  ::kill(proc->pid(), SIGSTOP);
  std::int64_t generation;
  {
    std::lock_guard lock(app::live_worker().lock);
    generation = app::live_worker().generation;
  }
  start_plugin_load_watchdog(QM_TEST_SYNTH_BUNDLE, generation, 1.5, "Plugin");
  ASSERT_TRUE(eventually([] { return !app::plugin_load_status().get()["warning"].get<std::string>().empty(); }, 5s));
  EXPECT_EQ(state(), "loading");
  EXPECT_EQ(app::plugin_load_status().get()["warning"],
            "Plugin has been loading for 1s. Large libraries scan their content on first load; it may still finish. "
            "If it does not, it is probably waiting on a license dialog it cannot show.");
  ASSERT_TRUE(eventually([] { return state() == "error"; }, 5s));
  EXPECT_EQ(app::plugin_load_status().get()["error"],
            "Plugin did not finish loading after 1s \u2014 the plugin may be waiting on a license/authorisation "
            "dialog it cannot show. Try another plugin.");
  EXPECT_EQ(app::plugin_load_status().get()["warning"], "");
  EXPECT_FALSE(current_is(proc));
  // The SIGTERM waits for the stopped worker to run again.
  ::kill(proc->pid(), SIGCONT);
  ASSERT_TRUE(proc->process->wait_for_exit(10s).has_value());
  EXPECT_EQ(proc->process->exit_signal(), SIGTERM);
}

TEST_F(HostControlLive, WatchdogOfAnOlderLoadChangesNothing) {
  REQUIRE_JACK();
  auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
  ::kill(proc->pid(), SIGSTOP);
  std::int64_t generation;
  {
    std::lock_guard lock(app::live_worker().lock);
    generation = app::live_worker().generation;
    ++app::live_worker().generation;
    proc->generation = app::live_worker().generation;
  }
  plugin_load_watchdog(QM_TEST_SYNTH_BUNDLE, generation, 0.2, "Plugin");
  EXPECT_EQ(state(), "loading");
  EXPECT_EQ(app::plugin_load_status().get()["warning"], "");
  EXPECT_TRUE(current_is(proc));
  ::kill(proc->pid(), SIGCONT);
}

TEST_F(HostControlLive, AStandbyWorkerTakesALoadAndThePoolIsToppedUp) {
  REQUIRE_JACK();
  for (int i = 0; i < 3; ++i) spawn_standby(kLaunch);
  auto pool_size = [] {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    return pool.procs.empty() ? std::size_t{0} : pool.procs.front().second.size();
  };
  // A foreign launch command keeps two; the third was killed at once.
  EXPECT_EQ(pool_size(), 2u);
  EXPECT_TRUE(eventually([] { return children_with("--standby").size() == 2; }, 10s));

  LiveProc oldest;
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    oldest = pool.procs.front().second.front();
  }
  // Handed out only once it said it is ready.
  ASSERT_TRUE(eventually([&] { return oldest->standby_ready.load(); }, 15s));
  auto& live = app::live_worker();
  LiveProc taken;
  {
    std::lock_guard lock(live.lock);
    taken = take_standby(kLaunch);
    ASSERT_EQ(taken, oldest);
    const std::int64_t generation = ++live.generation;
    taken->generation = generation;
    live.proc = taken;
    live.path = QM_TEST_SYNTH_BUNDLE;
    app::set_plugin_status("loading", QM_TEST_SYNTH_BUNDLE);
    start_live_readers(taken, QM_TEST_SYNTH_BUNDLE, generation);
    ASSERT_TRUE(plugins::write_plugin_host_stdin(taken, Json{{"type", "load"},
                                                             {"plugin_path", QM_TEST_SYNTH_BUNDLE},
                                                             {"sample_rate", 48000},
                                                             {"blocksize", 128},
                                                             {"latency", "low"},
                                                             {"output_device", ""}}));
  }
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();
  // The take started one replacement.
  EXPECT_TRUE(eventually([&] { return pool_size() == 2; }, 15s));

  // At exit every worker goes: standby, current, parked.
  shutdown_standby_hosts();
  EXPECT_FALSE(taken->running());
  EXPECT_TRUE(eventually([] { return children_with(QM_BACKEND_EXE).empty(); }, 5s));
}

// The replacements a take starts run on threads of their own; the exit path
// waits for them, so none fills the emptied pool afterwards (or touches it
// once the process's statics are gone) and no worker outlives the backend.
TEST_F(HostControlLive, AReplacementUnderWayAtExitLeavesNoWorkerInThePool) {
  REQUIRE_JACK();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(take_standby(kLaunch), nullptr);  // nothing ready: only starts a replacement
    shutdown_standby_hosts();
    std::this_thread::sleep_for(300ms);  // time for a replacement that was not waited for to land
    {
      auto& pool = app::standby_pool();
      std::lock_guard lock(pool.lock);
      for (const auto& [key, procs] : pool.procs) EXPECT_TRUE(procs.empty()) << key;
    }
    EXPECT_TRUE(eventually([] { return children_with("--standby").empty(); }, 5s));
  }
  // Emptied pools fill again afterwards.
  spawn_standby(kLaunch);
  auto& pool = app::standby_pool();
  std::lock_guard lock(pool.lock);
  ASSERT_FALSE(pool.procs.empty());
  EXPECT_EQ(pool.procs.front().second.size(), 1u);
}

// A standby started while no audio output can be opened (its audio library
// reads the devices once, at start) could never play: it retires at once and
// is never handed out, and a take starts its replacements, which see the
// audio server of now.
TEST_F(HostControlLive, AStandbyMadeWithoutAnAudioOutputIsRetiredAndRebuilt) {
  REQUIRE_JACK();
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string kept = server != nullptr ? server : "";
  ::setenv("JACK_DEFAULT_SERVER", ("qm-none-" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  spawn_standby(kLaunch);
  if (server != nullptr) {
    ::setenv("JACK_DEFAULT_SERVER", kept.c_str(), 1);
  } else {
    ::unsetenv("JACK_DEFAULT_SERVER");
  }
  LiveProc blind;
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    ASSERT_FALSE(pool.procs.empty());
    ASSERT_EQ(pool.procs.front().second.size(), 1u);
    blind = pool.procs.front().second.front();
  }
  ASSERT_TRUE(eventually([&] { return !blind->running(); }, 30s)) << "the blind standby did not retire";
  EXPECT_FALSE(blind->standby_ready.load());
  EXPECT_EQ(take_standby(kLaunch), nullptr);
  // Its replacement and the taken one's see the server and become ready.
  ASSERT_TRUE(eventually(
      [] {
        auto& pool = app::standby_pool();
        std::lock_guard lock(pool.lock);
        if (pool.procs.empty()) return false;
        const auto& procs = pool.procs.front().second;
        return procs.size() == 2 && std::all_of(procs.begin(), procs.end(), [](const LiveProc& p) {
                 return p->running() && p->standby_ready.load();
               });
      },
      30s));
  LiveProc ready = take_standby(kLaunch);
  ASSERT_NE(ready, nullptr);
  EXPECT_TRUE(ready->running());
  shutdown_standby_hosts();
}

TEST_F(HostControlLive, AParkedWorkerKeepsItsPipesAndCanBeResumed) {
  REQUIRE_JACK();
  auto proc = start_current(QM_TEST_SYNTH_BUNDLE);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s));
  auto& live = app::live_worker();
  {
    std::lock_guard lock(live.lock);
    ASSERT_TRUE(park_plugin_host_locked(proc, QM_TEST_SYNTH_BUNDLE, std::nullopt, 48000, 128, "low", std::nullopt));
    live.proc.reset();
    live.path.reset();
    ++live.generation;
  }
  app::set_plugin_meter();
  // Meters of a parked worker are not shown; it keeps running.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app::plugin_meter_status().get()["left"], 0.0);
  EXPECT_TRUE(proc->running());

  {
    std::lock_guard lock(live.lock);
    auto entry = take_parked_host_locked(QM_TEST_SYNTH_BUNDLE, std::nullopt,
                                         app::ParkedHost::Settings{48000, 128, "low", std::nullopt});
    ASSERT_TRUE(entry);
    const std::int64_t generation = ++live.generation;
    proc->generation = generation;
    live.proc = proc;
    live.path = QM_TEST_SYNTH_BUNDLE;
    app::set_plugin_status("loading", QM_TEST_SYNTH_BUNDLE);
    ASSERT_TRUE(plugins::write_plugin_host_stdin(proc, Json{{"type", "resume_stream"},
                                                            {"sample_rate", 48000},
                                                            {"blocksize", 128},
                                                            {"latency", "low"},
                                                            {"output_device", ""}}));
  }
  // The same monitor serves it again under its new generation.
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 10s)) << app::plugin_load_status().get().dump();
  plugins::send_to_plugin_host(Json{{"type", "note_on"}, {"note", 60}, {"velocity", 120}});
  EXPECT_TRUE(eventually([] { return app::plugin_meter_status().get()["left"].get<double>() > 0.05; }, 10s));
}

}  // namespace
}  // namespace qm::sampling
