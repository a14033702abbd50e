// One streamed block of 512 frames x 2 channels through the Audio Unit tool's
// test build and QmTestGain: the whole round trip (JSON line, base64 both
// ways, the tool's render) against the block's own duration at 48 kHz
// (10.7 ms). Target: p99 at most 10 % of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "../tests/auhost/auhost_support.hpp"
#include "bench_support.hpp"
#include "common/base64.hpp"

namespace {

void BM_StreamRenderRoundTrip(benchmark::State& state) {
  qm::test::HostProcess host({QM_TEST_PLUGIN_HOST_PROGRAM, "serve"});
  host.send(qm::Json{{"pluginPath", qm::test::au_fixture("QmTestGain")}});
  if (!host.reply()) {
    state.SkipWithError("the tool did not start");
    return;
  }
  host.exchange({{"command", "prepareStream"}, {"channels", 2}, {"sampleRate", 48000}});
  std::vector<float> block(2 * 512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.003f * static_cast<float>(i));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string pcm =
        qm::base64_encode(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 4));
    host.send(qm::Json{{"command", "streamRender"}, {"pcm", pcm}, {"frames", 512}});
    auto line = host.line(5000);
    if (!line) {
      state.SkipWithError("no reply");
      return;
    }
    auto reply = qm::parse_json(*line);
    std::string bytes = qm::base64_decode(reply["pcm"].get<std::string>());
    std::memcpy(block.data(), bytes.data(), std::min(bytes.size(), block.size() * 4));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double budget_ms = 512.0 / 48000.0 * 1000.0;
  state.counters["p50_ms"] = qm::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = qm::bench::percentile(ms, 0.99);
  state.counters["p99_share_of_block_pct"] = 100.0 * qm::bench::percentile(ms, 0.99) / budget_ms;
}
BENCHMARK(BM_StreamRenderRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
