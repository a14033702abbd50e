// The sampling streams' whole road for a 25-note plan on the test synth:
// POST /api/sample from the request to the "complete" event (readiness,
// relay claim, the live instance's offline render, every event relayed)
// against the same plan run by `--qm-worker sampling` on its own instance
// (target: the route at most 1.15x), and POST /api/sample/realtime's wall
// time against the sum of the notes' lengths (needs a running JACK server).
// The live worker's own render of the plan, commanded directly, splits the
// route's time into the render and the API with its relay.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http/http_backend_process.hpp"
#include "../tests/http/http_test_client.hpp"
#include "bench_support.hpp"
#include "common/json_text.hpp"
#include "app/models/request_model.hpp"
#include "common/process.hpp"
#include "api/sampling/sampling_routes.hpp"
#include "qm_test_plugins.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::percentile;

const std::string TOKEN = "sampling-routes-bench-token";
constexpr int NOTES = 25;
constexpr double SUSTAIN_S = 1.0;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Json plan(const std::string& plugin, const fs::path& out) {
  return Json{{"path", plugin},          {"output_dir", out.string()}, {"project_name", "Bench"},
              {"start_note", 48},        {"end_note", 48 + NOTES - 1}, {"step_size", 1},
              {"velocities", {100}},     {"sustain_time", SUSTAIN_S},  {"release_time", 0.0},
              {"add_release", false},    {"sample_rate", 48000},       {"trim_silence", false},
              {"trim_threshold", -60.0}, {"parallel_render", false}};
}

// The last event of a stream body ("data: {...}\n\n" blocks).
Json last_event(const std::string& body) {
  const std::size_t at = body.rfind("data: ");
  if (at == std::string::npos) return Json();
  const std::size_t end = body.find("\n\n", at);
  return parse_json(body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
}

// Seconds until the sampling worker fed `payload` reports its end; -1 when
// it fails.
double run_sampling_worker(const Json& payload) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false, ok = false;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "sampling"};
  spec.env = environment_map();
  spec.env.erase("QM_INTERNAL_TOKEN");
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [&](const Json& e) {
    const std::string type = e.is_object() ? e.value("type", "") : "";
    if (type != "complete" && type != "error") return;
    std::lock_guard lock(m);
    done = true;
    ok = type == "complete";
    cv.notify_all();
  };
  const auto t0 = Clock::now();
  WorkerProcess proc(std::move(spec));
  proc.send_json(payload);
  proc.close_stdin();
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(300), [&] { return done; });
  const double s = since(t0);
  lock.unlock();
  proc.wait(std::chrono::seconds(30));
  return ok ? s : -1.0;
}

// Seconds from the offline render command to its outcome on a live worker
// of our own, fed the plan the route would send; -1 when it fails.
double run_live_render(const Json& request, const fs::path& workspace) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false, done = false, ok = false;
  WorkerSpawn spec;
  spec.argv = {QM_BACKEND_EXE, "--qm-worker", "plugin_host", QM_TEST_SYNTH_BUNDLE, "48000", "256"};
  spec.env = environment_map();
  spec.env.erase("QM_INTERNAL_TOKEN");
  spec.on_stderr = [](const std::string&) {};
  spec.on_message = [&](const Json& e) {
    const std::string type = e.is_object() ? e.value("type", "") : "";
    std::lock_guard lock(m);
    if (type == "ready") ready = true;
    if (type == "capture_complete" || type == "capture_error") done = true, ok = type == "capture_complete";
    cv.notify_all();
  };
  WorkerProcess proc(std::move(spec));
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ready; })) return -1.0;
  lock.unlock();
  const Json plan =
      sampling::build_live_render_plan(app::bind_model("RealtimeSamplePayload", request), workspace.string());
  const auto t0 = Clock::now();
  proc.send_json(Json{{"type", "offline_render"}, {"plan", plan}});
  lock.lock();
  cv.wait_for(lock, std::chrono::seconds(300), [&] { return done; });
  const double s = since(t0);
  lock.unlock();
  proc.send_json(Json{{"type", "shutdown"}});
  proc.wait(std::chrono::seconds(10));
  return ok ? s : -1.0;
}

void BM_SampleRouteAgainstWorker(benchmark::State& state) {
  if (!testing::jack_running()) return state.SkipWithError("no JACK server runs");
  const fs::path root = fs::path("/var/tmp") / ("qm-sampling-routes-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string plugin = (root / "search" / fs::path(QM_TEST_SYNTH_BUNDLE).filename()).string();
  fs::create_directories(fs::path(plugin).parent_path());
  fs::copy(QM_TEST_SYNTH_BUNDLE, plugin, fs::copy_options::recursive);
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / "plugin_search_paths.json") << "[\"" << (root / "search").string() << "\"]";
  testing::BackendProcess be({{"QM_INTERNAL_TOKEN", TOKEN},
                              {"QUILLMERE_USER_DATA", (root / "data").string()},
                              {"QM_RUNTIME_ID", "samproutesbench" + std::to_string(::getpid())}},
                             testing::free_port());
  if (!be.wait_ready()) return state.SkipWithError("backend did not start");
  const testing::HeaderList headers{{"Authorization", "Bearer " + TOKEN}, {"Content-Type", "application/json"}};
  const auto post = [&](const std::string& target, const Json& body) {
    return testing::http_request(be.port(), "POST", target, headers, to_json_text(body, JsonStyle::Protocol));
  };
  post("/api/plugins/select", Json{{"path", plugin}});
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    const auto s = testing::http_request(be.port(), "GET", "/api/plugins/status", headers);
    ready = parse_json(s.body).value("state", "") == "ready";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) return state.SkipWithError("the synth did not load");

  // Short runs on a shared machine: each road five times, alternating, p50.
  std::vector<double> route, worker, live;
  double realtime_s = -1;
  int run = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      ++run;
      auto t0 = Clock::now();
      const Json last = last_event(post("/api/sample", plan(plugin, root / ("route" + std::to_string(run)))).body);
      route.push_back(since(t0));
      if (last.value("type", "") != "complete") return state.SkipWithError(("route: " + last.dump()).c_str());

      const fs::path live_dir = root / ("live" + std::to_string(run));
      live.push_back(run_live_render(plan(QM_TEST_SYNTH_BUNDLE, live_dir), live_dir));
      if (live.back() < 0) return state.SkipWithError("the live worker's render failed");

      worker.push_back(run_sampling_worker(plan(QM_TEST_SYNTH_BUNDLE, root / ("worker" + std::to_string(run)))));
      if (worker.back() < 0) return state.SkipWithError("the sampling worker failed");
    }
    const auto t0 = Clock::now();
    const Json last = last_event(post("/api/sample/realtime", plan(plugin, root / "rt")).body);
    realtime_s = since(t0);
    if (last.value("type", "") != "complete") return state.SkipWithError(("realtime: " + last.dump()).c_str());
    state.SetIterationTime(percentile(route, 0.5));
  }
  testing::http_request(be.port(), "POST", "/api/shutdown", headers);
  be.wait_exit(std::chrono::seconds(15));
  fs::remove_all(root);
  const double route_s = percentile(route, 0.5), worker_s = percentile(worker, 0.5), live_s = percentile(live, 0.5);
  state.counters["route_p50_s"] = route_s;
  state.counters["sampling_worker_p50_s"] = worker_s;
  state.counters["route_vs_worker"] = route_s / worker_s;  // target <= 1.15
  // The render of the live instance waits its silent settle first (150 ms
  // unless the request asks otherwise), which the worker's own instance
  // never does: the least the route can cost against the worker.
  constexpr double LIVE_SETTLE_S = 0.15;
  state.counters["settle_floor"] = (worker_s + LIVE_SETTLE_S) / worker_s;
  state.counters["route_without_settle_vs_worker"] = (route_s - LIVE_SETTLE_S) / worker_s;
  state.counters["live_render_p50_s"] = live_s;
  state.counters["route_vs_live_render"] = route_s / live_s;  // the API and relay alone
  state.counters["realtime_s"] = realtime_s;
  state.counters["realtime_vs_notes"] = realtime_s / (NOTES * SUSTAIN_S);
}
BENCHMARK(BM_SampleRouteAgainstWorker)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
