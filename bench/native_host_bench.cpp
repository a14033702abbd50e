// One 512-frame stereo block through each native host client, as the FX slot
// streams it: RealtimeFxBridge::process_stream (a held render-file through
// temporary WAVs in the real engine) and NativeFXHost::process_stream (a
// base64 streamRender line through the Audio Unit tool's test build), each
// against the block's duration at 48 kHz (10.7 ms). Target for the tool:
// p99 at most 20 %; the bridge's share is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "bench_support.hpp"
#include "plugins/fx_rack/native_fx_host.hpp"
#include "plugins/fx_rack/realtime_fx_bridge.hpp"
#include "qm_test_plugins.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double BLOCK_MS = 512.0 / 48000.0 * 1000.0;

qm::AudioBuffer<float> block() {
  qm::AudioBuffer<float> b(2, 512);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 512; ++i) b.at(c, i) = 0.2f * std::sin(0.05f * static_cast<float>(i));
  return b;
}

template <typename Client>
void run(benchmark::State& state, Client& client) {
  const auto pcm = block();
  client.process_stream(pcm, 48000);  // start and prepare outside the timing
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(client.process_stream(pcm, 48000));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = qm::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = qm::bench::percentile(ms, 0.99);
  state.counters["p99_share_of_block_pct"] = 100.0 * qm::bench::percentile(ms, 0.99) / BLOCK_MS;
}

void BM_AudioUnitToolStream(benchmark::State& state) {
  qm::plugins::set_native_host_binary_for_testing(std::filesystem::path(QM_TEST_PLUGIN_HOST_PROGRAM));
  qm::plugins::NativeFXHost host(std::string(QM_TEST_FIXTURES) + "/au/QmTestGain.component");
  run(state, host);
  host.stop();
}
BENCHMARK(BM_AudioUnitToolStream)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_EngineBridgeStream(benchmark::State& state) {
  qm::plugins::set_bridge_host_binary_for_testing(std::filesystem::path(QM_REALTIME_FX_PROGRAM));
  qm::plugins::RealtimeFxBridge bridge(QM_TEST_FX_BUNDLE);
  bridge.start();
  run(state, bridge);
  bridge.stop();
}
BENCHMARK(BM_EngineBridgeStream)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
