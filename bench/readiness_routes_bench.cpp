// The readiness routes against the workers they start, on the JACK server's
// dummy backend:
//  - POST /api/hardware/test-note against the same "test-note" run of the
//    hardware capture worker started directly (target: route <= 1.1x);
//  - POST /api/preflight against `--qm-worker preflight` fed the same render
//    request and the same plug-in state (target: route <= 1.1x the worker
//    plus the live state capture, which only the route does; the capture is
//    timed on its own in the same run, through the same in-process call the
//    route makes, against a live worker of its own on the same synth);
//  - the p99 latency of GET /api/plugins/status while four one-shot runs are
//    active (target < 50 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "bench_support.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "platform/plughost/plughost.hpp"
#include "common/process.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "qm_test_plugins.hpp"
#include "host_control/host_control.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::percentile;

const std::string TOKEN = "readiness-bench-token";
constexpr int RUNS = 5;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A backend with the test synth in its search folder.
struct Rig {
  fs::path root;
  std::string plugin;
  std::unique_ptr<testing::BackendProcess> be;

  bool start(const std::string& tag) {
    root = fs::path("/var/tmp") / ("qm-readiness-bench-" + tag + std::to_string(::getpid()));
    fs::remove_all(root);
    plugin = (root / "search" / fs::path(QM_TEST_SYNTH_BUNDLE).filename()).string();
    fs::create_directories(fs::path(plugin).parent_path());
    fs::copy(QM_TEST_SYNTH_BUNDLE, plugin, fs::copy_options::recursive);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "plugin_search_paths.json") << "[\"" << (root / "search").string() << "\"]";
    be = std::make_unique<testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", TOKEN},
                                           {"QUILLMERE_USER_DATA", (root / "data").string()},
                                           {"QM_RUNTIME_ID", "readinessbench" + tag + std::to_string(::getpid())}},
        testing::free_port());
    return be->wait_ready();
  }
  ~Rig() {
    if (be) {
      testing::http_request(be->port(), "POST", "/api/shutdown", {{"Authorization", "Bearer " + TOKEN}});
      be->wait_exit(std::chrono::seconds(15));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  testing::ClientResponse get(const std::string& target) {
    return testing::http_request(be->port(), "GET", target, {{"Authorization", "Bearer " + TOKEN}});
  }
  Json post(const std::string& target, const Json& body) {
    auto r = testing::http_request(be->port(), "POST", target,
                                   {{"Authorization", "Bearer " + TOKEN}, {"Content-Type", "application/json"}},
                                   to_json_text(body, JsonStyle::Protocol));
    return parse_json(r.body);
  }
  bool select_synth() {
    post("/api/plugins/select", Json{{"path", plugin}});
    for (int i = 0; i < 300; ++i) {
      const Json s = parse_json(get("/api/plugins/status").body);
      if (s.value("state", "") == "ready") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

// One run of our own program as `worker` with `args`, fed `input`.
OneShotResult run_direct(const std::string& worker, std::vector<std::string> args, const std::string& input) {
  OneShotSpec spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", worker};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = environment_map();
  spec.env.erase("QM_INTERNAL_TOKEN");
  spec.input = input;
  spec.timeout = std::chrono::seconds(120);
  return run_one_shot(spec);
}

// A live plug-in worker of this process, current as the backend's own is,
// so that plugins::capture_plugin_state() asks it exactly as the route asks
// the backend's. Stopped and reaped when it goes.
struct InProcessLiveWorker {
  bool start(const std::string& plugin) {
    using namespace qm::sampling;
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    const std::int64_t generation = ++live.generation;
    proc = spawn_live_worker(plugin_host_cmd(LaunchCmd{QM_BACKEND_EXE},
                                             {plugin, "48000", "256", "low", "", worker_runtime_marker()}),
                             LiveReaderSpec{plugin, generation});
    proc->generation = generation;
    live.proc = proc;
    live.path = plugin;
    app::set_plugin_status("loading", plugin);
    return true;
  }
  bool wait_ready(const std::string& plugin) {
    for (int i = 0; i < 300; ++i) {
      const Json s = app::plugin_load_status().get();
      if (s.value("state", "") == "ready" && s.value("path", "") == plugin) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~InProcessLiveWorker() {
    if (!proc) return;
    std::lock_guard lock(app::live_worker().lock);
    sampling::stop_plugin_host_locked();
  }
  sampling::LiveProc proc;
};

bool jack_or_skip(benchmark::State& state) {
  if (testing::jack_running()) return true;
  state.SkipWithError("no JACK server runs");
  return false;
}

void BM_TestNoteRouteAgainstWorker(benchmark::State& state) {
  if (!jack_or_skip(state)) return;
  testtools::HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  Rig rig;
  if (!rig.start("tn")) return state.SkipWithError("backend did not start");
  const Json config{{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}};
  std::vector<double> route, direct;
  for (auto _ : state) {
    for (int i = 0; i < RUNS; ++i) {
      auto t0 = Clock::now();
      const Json r = rig.post("/api/hardware/test-note", config);
      route.push_back(since(t0));
      if (r.value("success", false) != true) return state.SkipWithError(("route: " + r.dump()).c_str());
      t0 = Clock::now();
      const OneShotResult d = run_direct("hardware_capture", {"--mode", "test-note"}, config.dump());
      direct.push_back(since(t0));
      if (d.exit_status != 0) return state.SkipWithError(("direct: " + d.err).c_str());
    }
  }
  const double r50 = percentile(route, 0.5), d50 = percentile(direct, 0.5);
  state.counters["route_p50_ms"] = r50 * 1000.0;
  state.counters["direct_p50_ms"] = d50 * 1000.0;
  state.counters["ratio"] = r50 / d50;
}
BENCHMARK(BM_TestNoteRouteAgainstWorker)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreflightRouteAgainstWorker(benchmark::State& state) {
  if (!jack_or_skip(state)) return;
  Rig rig;
  if (!rig.start("pf")) return state.SkipWithError("backend did not start");
  if (!rig.select_synth()) return state.SkipWithError("the synth did not load");
  const fs::path out = rig.root / "out";
  const Json request{{"path", rig.plugin},  {"sample_rate", 48000},       {"blocksize", 256},
                     {"project_name", "B"}, {"output_dir", out.string()}, {"range_start", 48},
                     {"range_end", 72},     {"sample_every", 12},         {"velocity_layers", 1},
                     {"round_robin", 1},    {"sustain_seconds", 1.0},     {"release_seconds", 0.5},
                     {"one_shot", false},   {"auto_loop_mode", "None"},   {"input_gain_db", 0.0}};
  // The direct run restores the same state the route captures from the
  // live instance, so both workers do the same work.
  const std::string state_b64 = base64_encode(plughost::VST3Plugin(rig.plugin).raw_state());
  const Json direct_request{{"plugin_path", rig.plugin}, {"output_dir", out.string()},
                            {"sample_rate", 48000},      {"input_gain_db", 0.0},
                            {"test_note", 60},           {"plugin_state", state_b64}};
  InProcessLiveWorker capture_worker;
  if (!capture_worker.start(rig.plugin) || !capture_worker.wait_ready(rig.plugin))
    return state.SkipWithError("the in-process live worker did not load the synth");
  std::vector<double> route, direct, capture;
  for (auto _ : state) {
    for (int i = 0; i < 4 * RUNS; ++i) {
      auto t0 = Clock::now();
      const Json captured = plugins::capture_plugin_state();
      capture.push_back(since(t0));
      if (!captured.contains("raw_state")) return state.SkipWithError(("capture: " + captured.dump()).c_str());
      t0 = Clock::now();
      const Json r = rig.post("/api/preflight", request);
      route.push_back(since(t0));
      if (r["checks"]["test_sampling"]["status"] != "Passed") return state.SkipWithError(r.dump().c_str());
      t0 = Clock::now();
      const OneShotResult d = run_direct("preflight", {}, to_json_text(direct_request, JsonStyle::Protocol));
      direct.push_back(since(t0));
      if (d.exit_status != 0) return state.SkipWithError(("direct: " + d.out + d.err).c_str());
    }
  }
  // The report without the render (a project name the gate refuses): the
  // route's own local work, so that what is left of the difference is the
  // live state capture and the worker's start.
  std::vector<double> local;
  Json refused = request;
  refused["project_name"] = "a:b";
  for (int i = 0; i < 4 * RUNS; ++i) {
    const auto t0 = Clock::now();
    rig.post("/api/preflight", refused);
    local.push_back(since(t0));
  }
  const double r50 = percentile(route, 0.5), d50 = percentile(direct, 0.5), l50 = percentile(local, 0.5);
  const double c50 = percentile(capture, 0.5);
  state.counters["route_p50_ms"] = r50 * 1000.0;
  state.counters["direct_p50_ms"] = d50 * 1000.0;
  state.counters["capture_p50_ms"] = c50 * 1000.0;
  state.counters["capture_p99_ms"] = percentile(capture, 0.99) * 1000.0;
  state.counters["ratio"] = r50 / d50;
  // The target: the route within 1.1x the worker once the capture, which
  // the worker run does not do, is taken off.
  state.counters["ratio_without_capture"] = (r50 - c50) / d50;
  state.counters["allowed_ms"] = (1.1 * d50 + c50) * 1000.0;
  state.counters["route_minus_direct_ms"] = (r50 - d50) * 1000.0;
  state.counters["report_without_render_ms"] = l50 * 1000.0;
  state.counters["ratio_without_local_work"] = (r50 - l50) / d50;
}
BENCHMARK(BM_PreflightRouteAgainstWorker)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StatusLatencyDuringFourOneShots(benchmark::State& state) {
  if (!jack_or_skip(state)) return;
  std::vector<std::unique_ptr<testtools::HwSynth>> synths;
  for (int i = 0; i < 4; ++i)
    synths.push_back(std::make_unique<testtools::HwSynth>(std::vector<std::string>{"--delay-ms", "5"}));
  Rig rig;
  if (!rig.start("st")) return state.SkipWithError("backend did not start");
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<int> running{4};
    std::vector<std::thread> runs;
    for (auto& synth : synths) {
      runs.emplace_back([&, s = synth.get()] {
        rig.post("/api/hardware/test-note", Json{{"midi_port_name", s->midi_in()},
                                                 {"input_device_name", s->name()},
                                                 {"duration_ms", 3000},
                                                 {"release_ms", 1000}});
        --running;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all four started
    while (running.load() == 4) {
      const auto t0 = Clock::now();
      rig.get("/api/plugins/status");
      latencies.push_back(since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : runs) t.join();
  }
  state.counters["samples"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = percentile(latencies, 0.5) * 1000.0;
  state.counters["p99_ms"] = percentile(latencies, 0.99) * 1000.0;
}
BENCHMARK(BM_StatusLatencyDuringFourOneShots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
