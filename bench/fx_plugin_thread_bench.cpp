// What it costs that every plug-in instance of the rack lives on a thread of
// its own: the rack's render of the same chain (1 and 8 inserts of the test
// effect) with instances called on the render's own thread, as before, and
// with instances on their own threads, as now. Timed per render call of the
// rack: a 10 s region with the default tail (process_with_tail, as exports
// and bakes render; target: at most 1.05 times the render on the caller's
// thread), and a 512-frame block of a stream (process_continuous), where the
// hand-over itself is of the order of the test effect's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "bench_support.hpp"
#include "plugins/fx_rack/fx_hosting_library.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "qm_test_plugins.hpp"

namespace {

constexpr int RATE = 48000;

qm::AudioBuffer<float> sine(std::size_t frames) {
  qm::AudioBuffer<float> b(2, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float v = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / RATE));
    b.at(0, f) = v;
    b.at(1, f) = v;
  }
  return b;
}

using Clock = std::chrono::steady_clock;

// The rack of `inserts` test effects, on their own threads or not.
void fill(qm::plugins::FXRack& rack, int inserts, bool own_threads) {
  for (int i = 0; i < inserts; ++i) {
    if (own_threads) rack.load_slot(i, QM_TEST_FX_BUNDLE);
    else rack.slot(i).commit_load(QM_TEST_FX_BUNDLE, qm::plugins::plughost_hosted_plugin(QM_TEST_FX_BUNDLE));
  }
}

// Each iteration renders the same input through both racks, one after the
// other, so that the load of a shared machine falls on both alike; the
// counters are the mean time of one render through each and their ratio.
template <class Render>
void compare(benchmark::State& state, Render render) {
  const int inserts = static_cast<int>(state.range(0));
  qm::plugins::FXRack before, now;
  fill(before, inserts, false);
  fill(now, inserts, true);
  render(before);
  render(now);
  double before_s = 0.0, now_s = 0.0;
  for (auto _ : state) {
    for (const bool own : {false, true}) {
      const auto t0 = Clock::now();
      render(own ? now : before);
      (own ? now_s : before_s) += std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["caller_thread_us"] = before_s / n * 1e6;
  state.counters["own_thread_us"] = now_s / n * 1e6;
  state.counters["ratio"] = now_s / before_s;
  before.shutdown();
  now.shutdown();
}

// A 10 s region with the rack's default tail, as the exports render it.
void BM_RegionRender(benchmark::State& state) {
  const auto input = sine(static_cast<std::size_t>(10 * RATE));
  compare(state, [&](qm::plugins::FXRack& rack) { benchmark::DoNotOptimize(rack.process_with_tail(input, RATE)); });
}

// One 512-frame block of a stream through the chain.
void BM_StreamBlock(benchmark::State& state) {
  const auto block = sine(512);
  compare(state, [&](qm::plugins::FXRack& rack) { benchmark::DoNotOptimize(rack.process_continuous(block, RATE)); });
}

}  // namespace

BENCHMARK(BM_RegionRender)->Arg(1)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBlock)->Arg(1)->Arg(8)->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
