// The smart trim of a 10-minute stereo 48 kHz file with inside-silence
// removal, and a batch of 200 regions of that file (one trim).
#include <benchmark/benchmark.h>

#include "api/processing/trim.hpp"
#include "api/processing/trim_routes.hpp"
#include "processing_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::bench;

// Ten minutes of 0.5 s tones and 0.3 s gaps.
fs::path long_file(const fs::path& dir) {
  const fs::path out = dir / "src" / "long.wav";
  // An existing file is reused, so sox runs only when the fixture is missing.
  if (fs::exists(out)) return out;
  const fs::path one = dir / "one.wav";
  // One unit is 0.5 s of tone plus 0.3 s of padding. Repeating it 749 more times makes 750 units
  // of 0.8 s, which is 600 s. The -D option turns dither off, so the gaps are not filled with
  // noise.
  if (!sh("sox -D -n -r 48000 -c 2 -b 24 " + q(one) + " synth 0.5 sine 440 vol 0.5 pad 0 0.3") ||
      !sh("sox -D " + q(one) + " " + q(out) + " repeat 749"))
    return {};
  fs::remove(one);
  return out;
}

void smart_trim_ten_minutes(benchmark::State& state) {
  const fs::path dir = bench_dir("smart_trim_bench");
  const fs::path src = long_file(dir);
  if (src.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  qm::api::TrimRequest request;
  request.sample_path = src.string();
  request.trim_anywhere = true;
  double peak = 0.0;
  for (auto _ : state) {
    // Resetting inside the loop limits the peak to one trim; the counter shows that of the last
    // iteration.
    reset_peak_rss();
    const qm::Json reply = qm::api::run_smart_trim(request);
    peak = peak_rss_bytes();
    state.PauseTiming();
    // Deletes the output while the clock is stopped, so neither the cleanup nor a leftover file
    // affects the timing.
    fs::remove(reply.at("processed_path").get<std::string>());
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak / 1e6;
  // The installed roots are process-wide state, so they are taken down here and the next benchmark
  // installs its own.
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(smart_trim_ten_minutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void batch_of_200_regions(benchmark::State& state) {
  const fs::path dir = bench_dir("smart_trim_bench");
  const fs::path src = long_file(dir);
  if (src.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  qm::api::BatchTrimRequest request;
  request.trim_anywhere = true;
  // The items share one source and differ in region id and start point, which runs from 0 to
  // 199000.
  for (int i = 0; i < 200; ++i) {
    qm::api::BatchTrimItem item;
    item.sample_path = src.string();
    item.region_id = "r" + std::to_string(i);
    item.start_point = i * 1000;
    request.items.push_back(item);
  }
  for (auto _ : state) {
    const qm::Json reply = qm::api::process_trim_batch(request);
    state.PauseTiming();
    // Removing a path that is already gone returns false and does not throw, so outputs that name
    // the same file cause no failure.
    for (const qm::Json& o : reply.at("outputs")) fs::remove(o.at("processed_path").get<std::string>());
    state.ResumeTiming();
  }
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(batch_of_200_regions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
