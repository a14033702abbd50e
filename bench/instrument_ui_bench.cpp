// The automation-script runner behind the instrument UI routes: 50 copy
// requests answered by a stand-in script that prints its RESULT line at once
// (p50 and p99), against starting the same script from a shell and waiting
// for it. The difference is the runner's overhead: its process group, the
// capture threads and the reply.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "plugins/instrument_ui_routes.hpp"

// Both benchmarks create their own sandbox, time each run by hand and pass it on as the iteration
// time, so building and removing the sandbox is not counted. They share one variable: the shell
// benchmark leaves its median there and the runner benchmark subtracts it, so the shell one has to
// run first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using qm::bench::percentile;

struct Sandbox {
  Sandbox() : base(qm::bench::swept_temp_path("qm_ui_bench_")) {
    fs::create_directories(qm::plugins::automation_folder(base));
    script = qm::plugins::automation_folder(base) / qm::plugins::COPY_SCRIPT;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and started.
    std::ofstream(script) << "#!/bin/sh\necho 'RESULT: Group copied'\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~Sandbox() { fs::remove_all(base); }
  fs::path base;
  fs::path script;
};

// In seconds; 0.0 means the shell benchmark has not run, for instance because a filter left it
// out.
double shell_p50 = 0.0;

void BM_ScriptFromShell(benchmark::State& state) {
  Sandbox box;
  const std::string command = box.script.string();
  std::vector<double> runs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pid_t pid = -1;
    char sh[] = "/bin/sh", c[] = "-c";
    std::string cmd = command + " > /dev/null";
    char* argv[] = {sh, c, cmd.data(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, so the time covers the script's whole life and not just the spawn.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  shell_p50 = percentile(runs, 0.5);
  state.counters["p50_ms"] = shell_p50 * 1000.0;
  state.counters["p99_ms"] = percentile(runs, 0.99) * 1000.0;
}

void BM_CopyRequestThroughTheRunner(benchmark::State& state) {
  Sandbox box;
  qm::plugins::InstrumentUiSettings settings;
  settings.base_dir = box.base;
  std::vector<double> runs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const qm::Json reply = qm::plugins::copy_selected_kontakt_group(qm::Json::object(), settings);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must match the text the sandbox script prints after "RESULT: ". A mismatch ends the loop
    // before the run enters the percentiles.
    if (reply.value("message", "") != "Group copied") {
      state.SkipWithError("unexpected reply");
      break;
    }
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  const double p50 = percentile(runs, 0.5);
  state.counters["p50_ms"] = p50 * 1000.0;
  state.counters["p99_ms"] = percentile(runs, 0.99) * 1000.0;
  // Medians of 0.005 s here and 0.003 s from the shell give 2 ms.
  if (shell_p50 > 0.0) state.counters["overhead_p50_ms"] = (p50 - shell_p50) * 1000.0;
}

}  // namespace

BENCHMARK(BM_ScriptFromShell)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyRequestThroughTheRunner)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
