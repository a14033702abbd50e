// What it costs that the rack's plug-in instances live on a thread of their
// own: the rack's render of one chain (1 and 8 inserts of the test effect)
// handed from the caller's thread to the rack's plug-in thread, against the
// same render made on that thread directly, as the caller made it before.
// Timed per render call of the rack: a 10 s region with the default tail
// (process_with_tail, as exports and bakes render) and a 512-frame block of
// a stream (process_continuous); and an empty task's hand-over alone.
// Target: at most 1.05 times the direct render (the ratio of the means; the
// ratio of the medians beside it).
//
// The block's figures carry the floor of this machine beside them: the same
// block's data handed to the same thread and back with no plug-in (the
// caller's copy of the block, read and written once on the thread, as the
// chain renders it in place), timed in the same iterations against the same
// touch made on the thread itself. `floor_extra_us` is what the crossing
// alone costs and `floor_ratio` the ratio a render would have that cost
// nothing but it. The crossing depends on where the system puts the two
// threads: cores that share a cache pass a block in a fraction of a
// microsecond, cores that do not in one or two.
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

// Times `work` called on `thread` (as the rack called its plug-ins before)
// and from this thread, which hands it over (as request threads do now):
// `runs` calls in a row on one side, each timed, then as many on the other,
// so that each side meets the caches it leaves itself, as blocks that
// follow each other do, and the load of a shared machine falls on both
// alike. (Sides that took turns call by call would each start from the
// other's caches: the rack's locks and the block's memory would move
// between the cores before every call on both sides.)
struct Sides {
  std::vector<double> direct, handed;

  explicit Sides(std::size_t calls) {
    direct.reserve(calls);
    handed.reserve(calls);
  }
  template <class Work>
  void time(qm::plugins::PluginThread& thread, Work work, int runs) {
    const auto timed = [&](std::vector<double>& into) {
      for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        work();
        into.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      }
    };
    thread.run([&] { timed(direct); });
    timed(handed);
  }
  static double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }
  // On a loaded machine a waiting thread now and then loses its core for a
  // scheduler slice, which the means carry whole; the medians show the
  // typical call.
  static double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
};

// The floor's touch of a block: every sample read and written once, its
// lines asked for at once, for writing, as the rack's block render asks.
void touch(qm::AudioBuffer<float>& block) {
  float* data = block.data();
  const std::size_t n = block.channels() * block.frames();
  for (std::size_t i = 0; i < n; i += 16) __builtin_prefetch(data + i, 1, 3);
  for (std::size_t i = 0; i < n; ++i) data[i] = -data[i];
  benchmark::ClobberMemory();
}

// Each iteration renders the same input `runs` times through the rack on
// each side; with a `floor_block`, it also hands that block's data over
// bare as often. The counters are the sides' mean times per render and
// their ratios.
template <class Render>
void compare(benchmark::State& state, Render render, int runs, const qm::AudioBuffer<float>* floor_block = nullptr) {
  qm::plugins::FXRack rack;
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) rack.load_slot(i, QM_TEST_FX_BUNDLE);
  const std::shared_ptr<qm::plugins::PluginThread> thread = rack.slot(0).plugin_thread;
  render(rack);
  const auto calls = static_cast<std::size_t>(state.max_iterations) * static_cast<std::size_t>(runs);
  Sides rendered(calls), floor(calls);
  // The caller's copy of the block goes over and comes back, as the
  // rack's block render takes and answers it.
  const auto bare = [&] {
    qm::AudioBuffer<float> copy = *floor_block;
    thread->run([&] { touch(copy); });
    benchmark::DoNotOptimize(copy);
  };
  for (auto _ : state) {
    rendered.time(
        *thread, [&] { render(rack); }, runs);
    if (floor_block) floor.time(*thread, bare, runs);
  }
  const double direct_s = Sides::sum(rendered.direct);
  const double handed_s = Sides::sum(rendered.handed);
  const auto n = static_cast<double>(rendered.direct.size());
  state.counters["direct_us"] = direct_s / n * 1e6;
  state.counters["handed_over_us"] = handed_s / n * 1e6;
  state.counters["ratio"] = handed_s / direct_s;
  state.counters["median_ratio"] = Sides::median(rendered.handed) / Sides::median(rendered.direct);
  if (floor_block) {
    const double extra_s = Sides::sum(floor.handed) - Sides::sum(floor.direct);
    state.counters["floor_extra_us"] = extra_s / n * 1e6;
    state.counters["floor_ratio"] = (direct_s + extra_s) / direct_s;
    const double median_extra = Sides::median(floor.handed) - Sides::median(floor.direct);
    state.counters["floor_median_ratio"] = (Sides::median(rendered.direct) + median_extra) /
                                           Sides::median(rendered.direct);
  }
  rack.shutdown();
}

// A 10 s region with the rack's default tail, as the exports render it.
void BM_RegionRender(benchmark::State& state) {
  const auto input = sine(static_cast<std::size_t>(10 * RATE));
  compare(
      state, [&](qm::plugins::FXRack& rack) { benchmark::DoNotOptimize(rack.process_with_tail(input, RATE)); }, 1);
}

// One 512-frame block of a stream through the chain, in runs of
// state.range(1) blocks a side (a stream's blocks follow each other on one
// side; runs of 1 take turns block by block).
void BM_StreamBlock(benchmark::State& state) {
  const auto block = sine(512);
  compare(
      state, [&](qm::plugins::FXRack& rack) { benchmark::DoNotOptimize(rack.process_continuous(block, RATE)); },
      static_cast<int>(state.range(1)), &block);
}

// The hand-over alone: an empty task handed to a plug-in thread and waited for.
void BM_EmptyHandOver(benchmark::State& state) {
  qm::plugins::PluginThread thread;
  for (auto _ : state) thread.run([] {});
}

}  // namespace

BENCHMARK(BM_EmptyHandOver)->Iterations(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegionRender)->Arg(1)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBlock)->Args({1, 20})->Args({8, 20})->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamBlock)->Args({1, 1})->Args({8, 1})->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
