// The live render stream in this process against a real live worker of the
// built backend on the faulty test synth, whose note 63 never returns from
// its process call: the take past its deadline fails the run with a clear
// error, the stuck worker is replaced by a fresh one on the same plug-in,
// and the take finished before stays mapped with no claim left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../host_control/host_control_support.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "http/http_core.hpp"
#include "common/json_text.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "tests/tools/jack_required.hpp"
#include "tests/tools/private_jack_server.hpp"
#include "tests/tools/unique_name.hpp"

namespace qm::sampling {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct PrivateAppData {
  fs::path dir = fs::temp_directory_path() / ("qm_render_worker_data_" + std::to_string(::getpid()));
  PrivateAppData() {
    fs::create_directories(dir);
    ::setenv("QUILLMERE_USER_DATA", dir.c_str(), 1);
  }
  ~PrivateAppData() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
} kAppData;

class Collector : public http::StreamWriter {
 public:
  void write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    raw_ += data;
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (std::size_t at = 0; (at = raw_.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = raw_.find("\n\n", at);
      out.push_back(parse_json(raw_.substr(at + 6, end - at - 6)));
      at = end;
    }
    return out;
  }
  std::string raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }

 private:
  mutable std::mutex mutex_;
  std::string raw_;
};

// Environment entries set for a scope, as they were afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string state() { return app::plugin_load_status().get().value("state", ""); }

class LiveRenderWorker : public ::testing::Test {
 protected:
  void SetUp() override { reset_live_state(); }
  void TearDown() override { reset_live_state(); }

  // A worker of the built backend on `plugin`, made current; the restart
  // starts the same program (this test program is not the backend).
  LiveProc start_current(const std::string& plugin) {
    {
      auto& reg = app::plugin_registry();
      std::lock_guard lock(reg.lock);
      reg.arch_cmd_cache[plugin] = Json::array({QM_BACKEND_EXE});
    }
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    const std::int64_t generation = ++live.generation;
    auto proc = spawn_live_worker(plugin_host_cmd(LaunchCmd{QM_BACKEND_EXE},
                                                  {plugin, "48000", "128", "low", "", worker_runtime_marker()}),
                                  LiveReaderSpec{plugin, generation});
    proc->generation = generation;
    live.proc = proc;
    live.path = plugin;
    live.current_sample_rate = 48000;
    live.current_blocksize = 128;
    live.stderr_tail.clear();
    app::set_plugin_status("loading", plugin);
    return proc;
  }
  LiveProc current() {
    std::lock_guard lock(app::live_worker().lock);
    return app::live_worker().proc;
  }
  ScratchDir dir_;
};

TEST_F(LiveRenderWorker, AStuckTakeFailsTheRunAndRestartsTheWorker) {
  REQUIRE_JACK();
  const std::string plugin = QM_TEST_FAULTY_BUNDLE;
  const LiveProc stuck = start_current(plugin);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();

  const Json payload{{"path", plugin},       {"project_name", "Stuck"}, {"start_note", 60},       {"end_note", 66},
                     {"step_size", 3},       {"velocities", {100}},     {"sustain_time", 0.3},    {"release_time", 0.1},
                     {"sample_rate", 48000}, {"trim_silence", false},   {"trim_threshold", -60.0}};
  const fs::path out_dir = dir_.path() / "out";
  fs::create_directories(out_dir);
  Json plan = build_live_render_plan(payload, out_dir.string());
  Collector out;
  // A short deadline stands in for the one the takes' length gives.
  run_live_current_state(plan, "/api/sample", plugin, out, StreamTiming{0.1, 60.0, 4.0});

  // The run ends as a crash would: partial, its finished take mapped, every
  // take the hang cost a failed job that names the hang.
  const auto events = out.events();
  ASSERT_FALSE(events.empty()) << out.raw();
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "complete") << out.raw();
  EXPECT_EQ(last["partial"], true);
  EXPECT_EQ(last["sfz_path"], (out_dir / "Stuck.sfz").string());
  ASSERT_EQ(last["warnings"].size(), 1u) << last.dump();
  const std::string warning = last["warnings"][0];
  EXPECT_EQ(warning.rfind("The plug-in did not finish a take within 4 s", 0), 0u) << warning;
  EXPECT_NE(warning.find("plug-in host restarted with the plug-in reloaded."), std::string::npos) << warning;
  std::set<std::string> failed;
  for (const Json& job : last["failed_jobs"]) {
    failed.insert(job["label"].get<std::string>());
    EXPECT_NE(job["error"].get<std::string>().find("the plug-in hung during the run"), std::string::npos) << job;
  }
  EXPECT_EQ(failed, (std::set<std::string>{"D#4", "F#4"})) << last["failed_jobs"];
  for (const Json& region : last["regions"]) EXPECT_EQ(region["pitch_keycenter"], 60) << region;

  // The stuck worker is gone; a new one on the same plug-in gets ready.
  EXPECT_FALSE(stuck->running());
  const LiveProc fresh = current();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, stuck);
  EXPECT_TRUE(eventually([&] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();
  EXPECT_EQ(app::plugin_load_status().get()["path"], plugin);
  {
    auto& relay = app::capture_relay();
    std::lock_guard lock(relay.lock);
    EXPECT_EQ(relay.queue, nullptr);
  }

  // The take before the stuck one is mapped; nothing of the stuck one is left.
  std::ifstream in(out_dir / "Stuck.sfz");
  const std::string sfz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(sfz.find("pitch_keycenter=60"), std::string::npos) << sfz;
  EXPECT_EQ(sfz.find("pitch_keycenter=63"), std::string::npos) << sfz;
  for (const auto& p : fs::recursive_directory_iterator(out_dir)) {
    const std::string name = p.path().filename().string();
    EXPECT_FALSE(claim_marker_owner(name).has_value()) << p.path();
    if (p.path().extension() == ".wav") {
      EXPECT_GT(fs::file_size(p.path()), 44u) << p.path();
    }
  }
}

// On the real-time road the faulty synth's note 63 never returns from the
// stream's audio call: the run waits for it instead of recording into a
// dead stream, and at the deadline ends as the offline road's does, its
// hung take and every one after it failed jobs that name the hang, nothing
// of the hung take mapped, and a fresh worker on the same plug-in.
TEST_F(LiveRenderWorker, AHangInTheAudioCallEndsARealtimeRunAsPartial) {
  REQUIRE_JACK();
  const std::string plugin = QM_TEST_FAULTY_BUNDLE;
  const LiveProc stuck = start_current(plugin);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();

  const fs::path out_dir = dir_.path() / "realtime";
  fs::create_directories(out_dir);
  const Json payload{{"path", plugin},          {"output_dir", out_dir.string()},
                     {"project_name", "Stuck"}, {"start_note", 60},
                     {"end_note", 66},          {"step_size", 3},
                     {"velocities", {100}},     {"sustain_time", 0.3},
                     {"release_time", 0.1},     {"sample_rate", 48000},
                     {"trim_silence", false},   {"trim_threshold", -60.0}};
  Collector out;
  run_realtime_capture(payload, out, StreamTiming{0.1, 60.0, 6.0});

  const auto events = out.events();
  ASSERT_FALSE(events.empty()) << out.raw();
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "complete") << out.raw();
  EXPECT_EQ(last["partial"], true);
  EXPECT_EQ(last["sfz_path"], (out_dir / "Stuck.sfz").string());
  ASSERT_EQ(last["warnings"].size(), 1u) << last.dump();
  const std::string warning = last["warnings"][0];
  EXPECT_EQ(warning.rfind("The plug-in did not finish a take within 6 s", 0), 0u) << warning;
  std::set<std::string> failed;
  for (const Json& job : last["failed_jobs"]) {
    failed.insert(job["label"].get<std::string>());
    EXPECT_NE(job["error"].get<std::string>().find("the plug-in hung during the run"), std::string::npos) << job;
  }
  EXPECT_EQ(failed, (std::set<std::string>{"D#4", "F#4"})) << last["failed_jobs"];
  ASSERT_EQ(last["regions"].size(), 1u) << last["regions"];
  EXPECT_EQ(last["regions"][0]["pitch_keycenter"], 60);

  EXPECT_FALSE(stuck->running());
  const LiveProc fresh = current();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, stuck);
  EXPECT_TRUE(eventually([&] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();

  std::ifstream in(out_dir / "Stuck.sfz");
  const std::string sfz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(sfz.find("pitch_keycenter=60"), std::string::npos) << sfz;
  EXPECT_EQ(sfz.find("pitch_keycenter=63"), std::string::npos) << sfz;
  for (const auto& p : fs::recursive_directory_iterator(out_dir)) {
    EXPECT_FALSE(claim_marker_owner(p.path().filename().string()).has_value()) << p.path();
    if (p.path().extension() == ".wav") {
      EXPECT_GT(fs::file_size(p.path()), 44u) << p.path();
      EXPECT_EQ(p.path().filename().string().find("D#4"), std::string::npos) << p.path();
    }
  }
}

// The audio server stops while a real-time run records: no take finishes,
// and the host restarted for the run finds no audio output. The run's answer
// names the audio server and what to do, blames no hang on the plug-in, and
// never says the plug-in was reloaded; the takes finished before are kept.
TEST_F(LiveRenderWorker, AnAudioServerThatStopsDuringARunIsNamedWithWhatToDo) {
  REQUIRE_JACK();
  const std::string server_name = qm::testtools::unique_name("qm-stopped-");
  qm::testtools::PrivateJackServer server(server_name);
  ASSERT_TRUE(server.up()) << server.error();
  // The workers started from here reach that server and never start one.
  const ScopedEnvironment env({{"JACK_DEFAULT_SERVER", server_name}, {"JACK_NO_START_SERVER", "1"}});
  const std::string plugin = QM_TEST_SYNTH_BUNDLE;
  start_current(plugin);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();

  const fs::path out_dir = dir_.path() / "server-stopped";
  fs::create_directories(out_dir);
  const Json payload{{"path", plugin},         {"output_dir", out_dir.string()},
                     {"project_name", "Gone"}, {"start_note", 60},
                     {"end_note", 72},         {"step_size", 1},
                     {"velocities", {100}},    {"sustain_time", 0.4},
                     {"release_time", 0.1},    {"sample_rate", 48000},
                     {"trim_silence", false},  {"trim_threshold", -60.0}};
  Collector out;
  std::thread run([&] { run_realtime_capture(payload, out, StreamTiming{0.1, 60.0, 4.0}); });
  // The server goes once the first take is written.
  const bool took = eventually(
      [&] {
        return out.raw().find("\"capture_take\"") != std::string::npos ||
               out.raw().find("\"progress\"") != std::string::npos;
      },
      60s);
  server.stop();
  run.join();
  ASSERT_TRUE(took) << out.raw();

  const auto events = out.events();
  ASSERT_FALSE(events.empty()) << out.raw();
  const Json& last = events.back();
  const std::string said = last.dump();
  EXPECT_NE(said.find("audio output stopped during the run"), std::string::npos) << out.raw();
  EXPECT_NE(said.find("Start an audio server (the README's JACK line)"), std::string::npos) << said;
  EXPECT_EQ(said.find("appears to hang"), std::string::npos) << said;
  EXPECT_EQ(said.find("reloaded"), std::string::npos) << said;
  // The run ends when the stream stops, not at the watchdog's limit, with
  // its finished take kept and every later one failed with the reason.
  ASSERT_EQ(last["type"], "complete") << said;
  EXPECT_EQ(last["partial"], true);
  EXPECT_FALSE(last["regions"].empty()) << said;
  for (const Json& job : last["failed_jobs"])
    EXPECT_NE(job["error"].get<std::string>().find("audio output stopped during the run"), std::string::npos) << job;
  // The host says it has no audio output, and the plug-in is not marked as
  // one that failed.
  const Json status = app::plugin_load_status().get();
  EXPECT_EQ(status.value("state", ""), "error") << status.dump();
  EXPECT_EQ(status.value("error", "").rfind("The audio output stopped", 0), 0u) << status.dump();
  EXPECT_FALSE(plugins::blacklist_snapshot().contains(plugin)) << plugins::blacklist_snapshot().dump();
}

// The legato road on the faulty synth: a transition into the note that
// hangs and one into the note that crashes each cost their own take, named
// with the reason, and the run ends complete and partial with the other
// transitions mapped, whatever direction the faults come in.
TEST_F(LiveRenderWorker, ALegatoTakeThatHangsOrCrashesCostsOnlyItself) {
  REQUIRE_JACK();
  const std::string plugin = QM_TEST_FAULTY_BUNDLE;
  start_current(plugin);
  ASSERT_TRUE(eventually([] { return state() == "ready"; }, 30s)) << app::plugin_load_status().get().dump();
  auto name = [](int note) { return midi_note_to_name(std::int64_t{note}); };
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> pairs;
    std::map<std::string, std::string> failed;  // label -> what its error says
  } cases[] = {
      {"a hang between two good takes",
       {{60, 62}, {62, 63}, {64, 65}},
       {{name(62) + "_to_" + name(63), "hung on this take"}}},
      {"a crash first, then a hang",
       {{60, 61}, {65, 63}, {62, 64}},
       {{name(60) + "_to_" + name(61), "crashed its process twice"},
        {name(65) + "_to_" + name(63), "hung on this take"}}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out_dir = dir_.path() / ("legato" + std::to_string(run++));
    Json pairs = Json::array();
    for (const auto& [source, target] : c.pairs) pairs.push_back({{"source", source}, {"target", target}});
    const Json request{{"path", plugin},        {"output_dir", out_dir.string()},
                       {"project_name", "Leg"}, {"direction", "up"},
                       {"pairs", pairs},        {"velocities", {100}},
                       {"sustain_time", 0.3},   {"release_time", 0.1}};
    Collector out;
    // A short limit stands in for the one the pairs give: the take watchdog
    // is half of it.
    LegatoStreamOptions options;
    options.poll_s = 0.1;
    options.idle_timeout_s = 8.0;
    run_legato_stream(request, out, options);

    const auto events = out.events();
    ASSERT_FALSE(events.empty()) << out.raw();
    const Json& last = events.back();
    ASSERT_EQ(last["type"], "complete") << out.raw();
    EXPECT_EQ(last["success"], true);
    EXPECT_EQ(last["partial"], true);
    std::map<std::string, std::string> failed;
    for (const Json& job : last["failed_jobs"]) {
      EXPECT_EQ(job["velocity"], 100) << job;
      failed[job["label"].get<std::string>()] = job["error"].get<std::string>();
    }
    ASSERT_EQ(failed.size(), c.failed.size()) << last["failed_jobs"];
    for (const auto& [label, says] : c.failed) {
      ASSERT_TRUE(failed.count(label)) << label << " in " << last["failed_jobs"];
      EXPECT_NE(failed[label].find(says), std::string::npos) << failed[label];
    }
    // Every other transition is a whole take on disk, in the instrument.
    std::set<int> mapped;
    for (const Json& r : last["regions"]) {
      mapped.insert(r["targetNote"].get<int>());
      const fs::path wav = r["absolute_path"].get<std::string>();
      ASSERT_TRUE(fs::exists(wav)) << wav;
      EXPECT_GT(fs::file_size(wav), 44u) << wav;
    }
    std::set<int> expected;
    for (const auto& [source, target] : c.pairs)
      if (!c.failed.count(name(source) + "_to_" + name(target))) expected.insert(target);
    EXPECT_EQ(mapped, expected) << last.dump();
    std::ifstream in(last["sfz_path"].get<std::string>());
    const std::string sfz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [source, target] : c.pairs)
      EXPECT_EQ(sfz.find("pitch_keycenter=" + std::to_string(target)) != std::string::npos, expected.count(target) > 0)
          << target << "\n"
          << sfz;
    // Nothing of the lost takes is left: no claim, no empty take, no staging.
    std::size_t wavs = 0;
    for (const auto& p : fs::recursive_directory_iterator(out_dir)) {
      const std::string file = p.path().filename().string();
      EXPECT_FALSE(claim_marker_owner(file).has_value()) << p.path();
      EXPECT_NE(file.rfind(".shard-", 0), 0u) << p.path();
      wavs += p.path().extension() == ".wav";
    }
    EXPECT_EQ(wavs, expected.size());
  }
  // The live instance the state came from is untouched.
  EXPECT_EQ(state(), "ready");
}

}  // namespace
}  // namespace qm::sampling
