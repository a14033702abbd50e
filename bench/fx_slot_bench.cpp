// An FX insert on the test effect: its one-shot process of a 512-frame stereo
// block against the hosting layer's own process call (target: at most 1.1
// times), and its streamed render per 512-frame block, p50 and p99, as a
// share of the block's duration at 48 kHz (target: p99 at most 10 %); and
// parameter verification per parameter and per render, projected to 300
// parameters against the 120 s main-thread wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "bench_support.hpp"
#include "platform/plughost/plughost.hpp"
#include "plugins/fx_rack/fx_slot.hpp"
#include "qm_test_plugins.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RATE = 48000;
constexpr std::size_t BLOCK = 512;

qm::AudioBuffer<float> sine_block(std::size_t offset) {
  qm::AudioBuffer<float> b(2, BLOCK);
  for (std::size_t f = 0; f < BLOCK; ++f) {
    const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(offset + f) / RATE));
    b.at(0, f) = v;
    b.at(1, f) = v;
  }
  return b;
}

double layer_ns = 0.0;
double slot_ns = 0.0;

// Both run as a chain does: each block's output is the next block's input.
// Gain 2 with the default mix of 0.5 passes the dry signal at unity (the echo
// is reset away every block), so the signal stays the same size.
void BM_PlughostProcessBlock(benchmark::State& state) {
  auto fx = qm::plughost::load_plugin(QM_TEST_FX_BUNDLE);
  fx->parameter("gain").set_typed_value(2.0);
  auto block = sine_block(0);
  for (auto _ : state) block = fx->process(block, RATE, 512, true);
  const auto t0 = Clock::now();
  for (int i = 0; i < 20000; ++i) block = fx->process(block, RATE, 512, true);
  layer_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 20000.0;
  benchmark::DoNotOptimize(block);
}

void BM_SlotProcessBlock(benchmark::State& state) {
  qm::plugins::FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  slot.apply_parameter_snapshot(qm::Json::parse(R"({"gain": 2.0})"));
  auto block = sine_block(0);
  for (auto _ : state) block = slot.process(std::move(block), RATE);
  const auto t0 = Clock::now();
  for (int i = 0; i < 20000; ++i) block = slot.process(std::move(block), RATE);
  slot_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 20000.0;
  benchmark::DoNotOptimize(block);
  state.counters["ratio_to_layer"] = layer_ns > 0 ? slot_ns / layer_ns : 0.0;
}

void BM_SlotRenderContinuousBlock(benchmark::State& state) {
  qm::plugins::FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  std::vector<double> runs;
  std::size_t offset = 0;
  for (auto _ : state) {
    auto block = sine_block(offset);
    offset += BLOCK;
    const auto t0 = Clock::now();
    auto out = slot.render_continuous(std::move(block), RATE);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(s);
    runs.push_back(s);
  }
  const double block_s = static_cast<double>(BLOCK) / RATE;
  state.counters["p50_pct_of_block"] = 100.0 * qm::bench::percentile(runs, 0.5) / block_s;
  state.counters["p99_pct_of_block"] = 100.0 * qm::bench::percentile(runs, 0.99) / block_s;
}

// Verification renders the 0.6 s probe three times per parameter; 300
// parameters (900 renders) must fit the main thread's 120 s wait.
void BM_SlotVerifyParameters(benchmark::State& state) {
  qm::plugins::FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  const double params = 3.0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(slot.verify_parameters());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  const double per_param = seconds / static_cast<double>(state.iterations()) / params;
  state.counters["ms_per_parameter"] = per_param * 1000.0;
  state.counters["ms_per_render"] = per_param * 1000.0 / 3.0;
  state.counters["projected_s_for_300"] = per_param * 300.0;
}

}  // namespace

BENCHMARK(BM_SlotVerifyParameters)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlughostProcessBlock);
BENCHMARK(BM_SlotProcessBlock);
BENCHMARK(BM_SlotRenderContinuousBlock)->UseManualTime()->Iterations(5000);

BENCHMARK_MAIN();
