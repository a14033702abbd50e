// Loop search throughput: the process-wide pool's worker processes against
// the same searches run one after another in this process. Target: the pool
// reaches at least 0.8 x workers x the in-process rate, i.e. the protocol and
// process overhead stays small. Also a 32-item batch against 32 single
// searches in sequence (what the single route does), and the time until the
// batch's first reply arrives.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/loop_search_job.hpp"
#include "analysis/loop_search_pool.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using Clock = std::chrono::steady_clock;

Json request_for(const fs::path& sample) {
  Json r = Json::object();
  r["sample_path"] = sample.string();
  for (const char* k :
       {"search_mode", "min_loop_ms", "loop_block_start", "loop_block_end", "search_start_sample", "search_end_sample",
        "min_loop_samples", "min_loop_percent", "max_loop_ms", "preferred_loop_ms"})
    r[k] = nullptr;
  r["search_start_pct"] = 20;
  r["search_end_pct"] = 85;
  r["min_length_pct"] = 10;
  r["quality_mode"] = "Balanced";
  r["preferred_crossfade_ms"] = 80.0;
  r["crossfade_type"] = "Equal Power";
  r["xfade_pct"] = 20.0;
  r["search_type"] = "Fast";
  r["auto_xfade"] = true;
  r["xfade_ms"] = 50.0;
  r["curve_amount"] = 1.0;
  r["filter_frequency"] = 20000.0;
  r["zero_crossing"] = true;
  return r;
}

// 64 takes of 5 s: sawtooth and sine tones of different pitches fading slowly.
const std::vector<Json>& takes() {
  static const std::vector<Json> payloads = [] {
    const fs::path dir = qm::bench::swept_temp_path("qm_loop_search_bench_");
    fs::create_directories(dir);
    std::vector<Json> out;
    for (int i = 0; i < 64; ++i) {
      const fs::path file = dir / ("take_" + std::to_string(i) + ".wav");
      const std::string wave = i % 2 ? "sawtooth" : "sine";
      const std::string cmd = "sox -r 44100 -n -r 44100 -b 16 -c 1 '" + file.string() + "' synth 5 " + wave + " " +
                              std::to_string(110 + 17 * i) + " fade 0 5 3 gain -3 >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) std::abort();
      out.push_back(request_for(file));
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(qm::bench::swept_temp_path("qm_loop_search_bench_"), ec);
    });
    return out;
  }();
  return payloads;
}

// The job's diagnostic lines would swamp the report: standard output goes
// to /dev/null while a search runs here.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

std::function<std::vector<std::string>()> worker_cmd() {
  return [] { return std::vector<std::string>{QM_BACKEND_EXE, "--qm-worker", "loop_search"}; };
}

void BM_InProcessSerial(benchmark::State& state) {
  const auto& payloads = takes();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    QuietStdout quiet;
    for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(qm::analysis::run_auto_loop(payloads[i]));
  }
  state.counters["jobs_per_s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InProcessSerial)->Arg(64)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Pool(benchmark::State& state) {
  const auto& payloads = takes();
  const int size = state.range(0) == 0 ? qm::analysis::default_size() : static_cast<int>(state.range(0));
  qm::analysis::LoopSearchPool pool(size, worker_cmd());
  pool.run({payloads[0]});  // workers started outside the timing, as a warm pool has them
  pool.run(std::vector<Json>(payloads.begin(), payloads.begin() + size));
  for (auto _ : state) {
    const auto replies = pool.run(payloads);
    for (const auto& r : replies)
      if (r.value("ok", false) != true) state.SkipWithError("a search failed");
  }
  state.counters["workers"] = size;
  state.counters["jobs_per_s"] = benchmark::Counter(64.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pool)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What the batch route does with 32 items, and the wait for its first reply
// (the first stream event's search), against 32 single searches in sequence.
void BM_Batch32(benchmark::State& state) {
  const auto& payloads = takes();
  qm::analysis::LoopSearchPool pool(0, worker_cmd());
  pool.run({payloads[0]});
  const std::vector<Json> batch(payloads.begin(), payloads.begin() + 32);
  double first_ms = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool first = true;
    std::mutex mu;
    pool.run(batch, [&](std::size_t, const Json&) {
      std::lock_guard lock(mu);
      if (first) first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      first = false;
    });
  }
  state.counters["first_reply_ms"] = first_ms;
  state.counters["workers"] = pool.size();
}
BENCHMARK(BM_Batch32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
