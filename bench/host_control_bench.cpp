// The backend's side of the live plug-in worker on the test synth (needs a
// running JACK server): time from the `load` command on a standby worker to
// status "ready", against a cold worker started with the plug-in on its
// command line; the round trip of parking the ready worker and taking it
// back with `resume_stream` until the status reads "ready" again; and the
// selection route's latency from the request to status "ready" for each way
// it can take: no-op, parked worker, standby worker, new process. And what
// the default standby pool costs while idle: its workers' resident size and
// CPU over a few seconds (target: no CPU; nothing polls while waiting).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/app_state.hpp"
#include "bench_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "qm_test_plugins.hpp"
#include "host_control/host_control.hpp"

namespace {

using namespace qm;
using namespace qm::sampling;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const LaunchCmd kLaunch{QM_BACKEND_EXE};
const std::string kPlugin = QM_TEST_SYNTH_BUNDLE;

bool wait_status(const std::string& wanted, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (app::plugin_load_status().get().value("state", "") == wanted) return true;
    std::this_thread::sleep_for(200us);
  }
  return false;
}

void end_everything() {
  std::vector<LiveProc> doomed;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    if (live.proc) doomed.push_back(live.proc);
    live.proc.reset();
    for (auto& [k, e] : live.parked) doomed.push_back(e->proc);
    live.parked.clear();
    ++live.generation;
  }
  {
    auto& pool = app::standby_pool();
    std::lock_guard lock(pool.lock);
    for (auto& [k, procs] : pool.procs) doomed.insert(doomed.end(), procs.begin(), procs.end());
    pool.procs.clear();
  }
  for (auto& p : doomed) {
    p->process->kill();
    p->process->wait_for_exit(5s);
  }
  app::set_plugin_status("idle");
}

void make_current_locked(const LiveProc& proc, std::int64_t generation) {
  auto& live = app::live_worker();
  proc->generation = generation;
  live.proc = proc;
  live.path = kPlugin;
  live.stderr_tail.clear();
  app::set_plugin_status("loading", kPlugin);
}

void BM_StandbyLoadToReady(benchmark::State& state) {
  for (auto _ : state) {
    end_everything();
    spawn_standby(kLaunch);
    std::this_thread::sleep_for(1500ms);  // the standby worker prepares its audio host
    const auto start = Clock::now();
    {
      auto& live = app::live_worker();
      std::lock_guard lock(live.lock);
      LiveProc proc = take_standby(kLaunch);
      if (!proc) {
        state.SkipWithError("no standby worker");
        break;
      }
      const std::int64_t generation = ++live.generation;
      make_current_locked(proc, generation);
      start_live_readers(proc, kPlugin, generation);
      plugins::write_plugin_host_stdin(proc, Json{{"type", "load"},
                                                  {"plugin_path", kPlugin},
                                                  {"sample_rate", 48000},
                                                  {"blocksize", 128},
                                                  {"latency", "low"},
                                                  {"output_device", ""}});
    }
    if (!wait_status("ready")) state.SkipWithError("never ready");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(1500ms);  // let the take's replacement start before the reset
  }
  end_everything();
}

void BM_ColdStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    end_everything();
    const auto start = Clock::now();
    {
      auto& live = app::live_worker();
      std::lock_guard lock(live.lock);
      const std::int64_t generation = ++live.generation;
      auto proc =
          spawn_live_worker(plugin_host_cmd(kLaunch, {kPlugin, "48000", "128", "low", "", worker_runtime_marker()}),
                            LiveReaderSpec{kPlugin, generation});
      make_current_locked(proc, generation);
    }
    if (!wait_status("ready")) state.SkipWithError("never ready");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  end_everything();
}

void BM_ParkResumeRoundTrip(benchmark::State& state) {
  end_everything();
  ::setenv("QM_PLUGIN_CACHE_SIZE", "1", 1);
  LiveProc proc;
  {
    auto& live = app::live_worker();
    std::lock_guard lock(live.lock);
    const std::int64_t generation = ++live.generation;
    proc = spawn_live_worker(plugin_host_cmd(kLaunch, {kPlugin, "48000", "128", "low", "", worker_runtime_marker()}),
                             LiveReaderSpec{kPlugin, generation});
    make_current_locked(proc, generation);
  }
  if (!wait_status("ready")) state.SkipWithError("never ready");
  const app::ParkedHost::Settings settings{48000, 128, "low", std::nullopt};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto& live = app::live_worker();
    {
      std::lock_guard lock(live.lock);
      if (!park_plugin_host_locked(proc, kPlugin, std::nullopt, 48000, 128, "low", std::nullopt)) {
        state.SkipWithError("not parked");
        break;
      }
      live.proc.reset();
      ++live.generation;
      auto entry = take_parked_host_locked(kPlugin, std::nullopt, settings);
      if (!entry) {
        state.SkipWithError("not taken back");
        break;
      }
      make_current_locked(proc, ++live.generation);
      plugins::write_plugin_host_stdin(proc, Json{{"type", "resume_stream"},
                                                  {"sample_rate", 48000},
                                                  {"blocksize", 128},
                                                  {"latency", "low"},
                                                  {"output_device", ""}});
    }
    if (!wait_status("ready")) state.SkipWithError("never ready again");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  end_everything();
}

// Copies of the synth in a search folder of a private application-data
// folder; the selection starts its workers from the built backend.
struct SelectionFixture {
  std::filesystem::path root;
  std::filesystem::path data;
  std::string a, b;
  ~SelectionFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove_all(data, ec);
  }
  SelectionFixture() {
    namespace fs = std::filesystem;
    // The bundles stay out of the temporary folder: plug-ins are never
    // loaded from there. Only copied here, never written through the app.
    root = fs::path(QM_BENCH_BUILD_DIR) / ("host_select_bench_" + std::to_string(::getpid()));
    qm::bench::sweep_left_by_ended_runs(QM_BENCH_BUILD_DIR, "host_select_bench_");
    fs::remove_all(root);
    const fs::path bundle = fs::path(kPlugin).filename();
    a = (root / "search" / "a" / bundle).string();
    b = (root / "search" / "b" / bundle).string();
    for (const auto& dest : {a, b}) {
      fs::create_directories(fs::path(dest).parent_path());
      fs::copy(kPlugin, dest, fs::copy_options::recursive);
    }
    data = qm::bench::swept_temp_path("qm_host_select_bench_");
    fs::create_directories(data);
    ::setenv("QUILLMERE_USER_DATA", data.c_str(), 1);
    std::ofstream(data / "plugin_search_paths.json") << "[\"" << (root / "search").string() << "\"]";
    auto& reg = app::plugin_registry();
    std::lock_guard lock(reg.lock);
    for (const auto& p : {a, b}) reg.arch_cmd_cache[p] = kLaunch;
  }
};

SelectionFixture& selection_fixture() {
  static SelectionFixture fixture;
  return fixture;
}

double timed_select(const std::string& path, const std::string& expect) {
  const auto start = Clock::now();
  select_plugin_api(Json{{"path", path}});
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    const Json s = app::plugin_load_status().get();
    if (s.value("state", "") == "ready" && s.value("path", "") == path) break;
    std::this_thread::sleep_for(200us);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (app::plugin_load_status().get().value("state", "") != "ready") {
    std::fprintf(stderr, "selection via %s never got ready\n", expect.c_str());
  }
  return seconds;
}

// range(0): 0 no-op, 1 parked, 2 standby, 3 new process.
void BM_SelectionLatency(benchmark::State& state) {
  auto& f = selection_fixture();
  ::setenv("QM_PLUGIN_CACHE_SIZE", "1", 1);
  const int way = static_cast<int>(state.range(0));
  for (auto _ : state) {
    end_everything();
    double seconds = 0.0;
    switch (way) {
      case 0:
        timed_select(f.a, "start");
        seconds = timed_select(f.a, "no-op");
        break;
      case 1:
        timed_select(f.a, "start");
        timed_select(f.b, "second");
        seconds = timed_select(f.a, "parked");
        break;
      case 2:
        spawn_standby(kLaunch);
        std::this_thread::sleep_for(1500ms);
        seconds = timed_select(f.a, "standby");
        break;
      default: seconds = timed_select(f.a, "new process"); break;
    }
    state.SetIterationTime(seconds);
    std::this_thread::sleep_for(1500ms);  // the take's replacement standby worker starts
  }
  end_everything();
  state.SetLabel(way == 0 ? "no-op" : way == 1 ? "parked" : way == 2 ? "standby" : "new process");
}

// CPU time of process `pid` in nanoseconds (all its threads, from the
// scheduler's own accounting) and its resident bytes.
std::pair<double, double> cpu_ns_and_rss_bytes(int pid) {
  double cpu = 0;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(task_dir, ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) cpu += ns;
  }
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return {cpu, resident * static_cast<double>(::sysconf(_SC_PAGESIZE))};
}

void BM_IdleStandbyPool(benchmark::State& state) {
  for (auto _ : state) {
    end_everything();
    // As many as this process's pool keeps for the backend (the pool of a
    // launch command that is not the running executable's own).
    for (std::size_t i = 0; i < app::standby_pool_size(kLaunch.front()); ++i) spawn_standby(kLaunch);
    std::this_thread::sleep_for(3s);  // each worker prepares its audio host and waits
    std::vector<int> pids;
    {
      auto& pool = app::standby_pool();
      std::lock_guard lock(pool.lock);
      for (auto& [k, procs] : pool.procs)
        for (auto& p : procs) pids.push_back(p->pid());
    }
    double cpu0 = 0;
    for (int pid : pids) cpu0 += cpu_ns_and_rss_bytes(pid).first;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    double cpu1 = 0, rss = 0;
    for (int pid : pids) {
      const auto [cpu, bytes] = cpu_ns_and_rss_bytes(pid);
      cpu1 += cpu;
      rss += bytes;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double n = std::max<double>(1.0, static_cast<double>(pids.size()));
    state.counters["workers"] = static_cast<double>(pids.size());
    state.counters["idle_cpu_pct_of_core_each"] = 100.0 * (cpu1 - cpu0) / 1e9 / wall / n;
    state.counters["rss_MiB_each"] = rss / n / 1048576.0;
  }
  end_everything();
}

BENCHMARK(BM_SelectionLatency)->DenseRange(0, 3)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleStandbyPool)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StandbyLoadToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParkResumeRoundTrip)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
