// One-shot process of 10 s of 48 kHz stereo through the test effect: the slot
// hosted by the realtime engine (render files, the engine's settle blocks)
// against the same slot in process; the counter is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "plugins/fx_rack/fx_slot.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "qm_test_plugins.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RATE = 48000;

qm::AudioBuffer<float> ten_seconds() {
  qm::AudioBuffer<float> b(2, 10 * RATE);
  for (std::size_t f = 0; f < b.frames(); ++f)
    b.at(0, f) = b.at(1, f) = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * f / RATE));
  return b;
}

double in_process_s = 0.0;

void BM_SlotProcessInProcess(benchmark::State& state) {
  qm::plugins::FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  const auto audio = ten_seconds();
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(slot.process(audio, RATE));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  in_process_s = total / static_cast<double>(state.iterations());
}

void BM_SlotProcessBridged(benchmark::State& state) {
  qm::plugins::set_bridge_host_binary_for_testing(std::filesystem::path(QM_REALTIME_FX_PROGRAM));
  qm::plugins::FXSlot slot(0);
  slot.load(QM_TEST_FX_BUNDLE);
  slot.enable_native_host();
  const auto audio = ten_seconds();
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(slot.process(audio, RATE));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  const double bridged = total / static_cast<double>(state.iterations());
  state.counters["ratio_to_in_process"] = in_process_s > 0 ? bridged / in_process_s : 0.0;
  slot.disable_native_host();
}

}  // namespace

BENCHMARK(BM_SlotProcessInProcess)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotProcessBridged)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
