// What it costs that the rack's plug-in instances live on a thread of their
// own: the rack's render of one chain (1 and 8 inserts of the test effect)
// handed from the caller's thread to the rack's plug-in thread, against the
// same render made on that thread directly, as the caller made it before.
// Timed per render call of the rack: a 10 s region with the default tail
// (process_with_tail, as exports and bakes render) and a 512-frame block of
// a stream (process_continuous); and an empty task's hand-over alone. Target: at most 1.05 times the direct
// render (the ratio of the means; the ratio of the medians beside it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "bench_support.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/plugin_thread.hpp"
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

// Each iteration renders the same input through the rack twice: from the
// benchmark's thread, which hands the render to the rack's plug-in thread
// (as request threads do now), and from inside a task on that thread, where
// the render calls the plug-ins directly with no hand-over (as renders on
// the request thread did before). Both are timed where they are called, one
// after the other, so that the load of a shared machine falls on both alike;
// the counters are their mean times and the ratio.
template <class Render>
void compare(benchmark::State& state, Render render) {
  qm::plugins::FXRack rack;
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) rack.load_slot(i, QM_TEST_FX_BUNDLE);
  const std::shared_ptr<qm::plugins::PluginThread> thread = rack.slot(0).plugin_thread;
  render(rack);
  std::vector<double> direct, handed;
  direct.reserve(static_cast<std::size_t>(state.max_iterations));
  handed.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    thread->run([&] {
      const auto t0 = Clock::now();
      render(rack);
      direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    });
    const auto t0 = Clock::now();
    render(rack);
    handed.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double direct_s = std::accumulate(direct.begin(), direct.end(), 0.0);
  const double handed_s = std::accumulate(handed.begin(), handed.end(), 0.0);
  const auto n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct_s / n * 1e6;
  state.counters["handed_over_us"] = handed_s / n * 1e6;
  state.counters["ratio"] = handed_s / direct_s;
  // On a loaded machine a waiting thread now and then loses its core for a
  // scheduler slice, which the means carry whole; the medians show the
  // typical render.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["median_ratio"] = median(handed) / median(direct);
  rack.shutdown();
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

// The hand-over alone: an empty task handed to a plug-in thread and waited for.
void BM_EmptyHandOver(benchmark::State& state) {
  qm::plugins::PluginThread thread;
  for (auto _ : state) thread.run([] {});
}

}  // namespace

BENCHMARK(BM_EmptyHandOver)->Iterations(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionRender)->Arg(1)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBlock)->Arg(1)->Arg(8)->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
