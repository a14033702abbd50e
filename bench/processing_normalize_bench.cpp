// Peak normalising of a 10-minute stereo 24-bit 48 kHz file into a numbered
// copy, against `sox --norm=-0.1` on the same file in the same run: wall time,
// the ratio of the two, and the peak resident memory of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/processing/processing_normalize.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() { return qm::bench::run_dir("processing_bench"); }

double max_rss_mb(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void normalize_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path src = dir / "ten_minutes.wav";
  if (!fs::exists(src)) {
    const std::string make = "sox -D -n -r 48000 -c 2 -b 24 '" + src.string() + "' synth 600 pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) {
      state.SkipWithError("sox could not make the fixture");
      return;
    }
  }
  auto roots = std::make_shared<qm::app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string());
  qm::app::install_allowed_roots(roots);
  qm::app::register_allowed_root(dir.string());

  const fs::path sox_out = dir / "sox_norm.wav";
  const std::string sox = "sox --norm=-0.1 '" + src.string() + "' '" + sox_out.string() + "'";
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(sox.c_str());
  const double sox_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::remove(sox_out);
  if (status != 0) {
    state.SkipWithError("sox --norm failed");
    return;
  }
  // Read before our run grows this process: a child forked from a large
  // process would report the parent's pages as its own.
  const double sox_rss = max_rss_mb(RUSAGE_CHILDREN);
  qm::api::NormalizeRequest request;
  request.sample_path = src.string();
  double ours = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = qm::api::process_normalize(request);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(reply.at("processed_path").get<std::string>());
  }
  const double our_rss = max_rss_mb(RUSAGE_SELF);

  const double per_run = ours / static_cast<double>(state.iterations());
  state.counters["ours_s"] = per_run;
  state.counters["sox_s"] = sox_seconds;
  state.counters["ours_to_sox_ratio"] = per_run / sox_seconds;
  state.counters["ours_peak_rss_mb"] = our_rss;
  state.counters["sox_peak_rss_mb"] = sox_rss;
  qm::app::install_allowed_roots(nullptr);
}

}  // namespace

BENCHMARK(normalize_vs_sox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
