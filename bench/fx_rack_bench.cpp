// The rack's tail render of 10 s of 48 kHz stereo through 1 and 8 inserts of
// the test effect against the same plug-ins' own process calls on that audio
// (target: at most 1.2 times), and against the floor under it: the rack
// renders the whole 3,000 ms default tail before it cuts at the first quiet
// window, so the plug-ins' own calls on the input and then on that much
// silence are the least it can cost (timed both through their process calls
// and into rows allocated once). Peak resident size after each; and the
// wake latency of a task queued for the main thread while the main loop
// waits for work (p50, p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "platform/plughost/plughost.hpp"
#include "plugins/fx_rack/fx_rack.hpp"
#include "plugins/fx_rack/fx_services.hpp"
#include "qm_test_plugins.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RATE = 48000;

qm::AudioBuffer<float> ten_seconds() {
  qm::AudioBuffer<float> b(2, static_cast<std::size_t>(10 * RATE));
  for (std::size_t f = 0; f < b.frames(); ++f) {
    const float v = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / RATE));
    b.at(0, f) = v;
    b.at(1, f) = v;
  }
  return b;
}

std::vector<std::unique_ptr<qm::plughost::Plugin>> test_effects(int count) {
  std::vector<std::unique_ptr<qm::plughost::Plugin>> fx;
  for (int i = 0; i < count; ++i) fx.push_back(qm::plughost::load_plugin(QM_TEST_FX_BUNDLE));
  return fx;
}

// The plug-ins' own process calls on the input, each into a new buffer; with
// a second argument of 1 also on the 3,000 ms of silence of the default
// tail, the rack's whole work done through the same calls.
void BM_PluginsOwnProcess(benchmark::State& state) {
  auto fx = test_effects(static_cast<int>(state.range(0)));
  const bool with_tail = state.range(1) != 0;
  const auto input = ten_seconds();
  const qm::AudioBuffer<float> silence(2, with_tail ? static_cast<std::size_t>(3 * RATE) : 0, 0.0f);
  for (auto _ : state) {
    auto audio = input;
    for (auto& p : fx) audio = p->process(audio, RATE, 512, true);
    benchmark::DoNotOptimize(audio);
    if (!with_tail) continue;
    auto tail = silence;
    for (auto& p : fx) tail = p->process(tail, RATE, 512, false);
    benchmark::DoNotOptimize(tail);
  }
  qm::bench::report_memory(state);
}

// The floor the rack's render cannot go below: the same plug-ins' own work
// on the input and then on the 3,000 ms of silence the default tail renders
// in full before it is cut, into rows allocated once (no page of output is
// new), so only the plug-ins' processing is timed.
void BM_PluginsOwnWorkOnInputAndTail(benchmark::State& state) {
  auto fx = test_effects(static_cast<int>(state.range(0)));
  const auto input = ten_seconds();
  const std::size_t head = input.frames(), tail = static_cast<std::size_t>(3 * RATE);
  qm::AudioBuffer<float> a(2, head + tail), b(2, head + tail);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t c = 0; c < 2; ++c) {
      std::copy(input.channel(c).begin(), input.channel(c).end(), a.channel(c).begin());
      std::fill(a.channel(c).begin() + static_cast<std::ptrdiff_t>(head), a.channel(c).end(), 0.0f);
    }
    state.ResumeTiming();
    for (const auto& [offset, frames, reset] :
         {std::tuple{std::size_t{0}, head, true}, std::tuple{head, tail, false}}) {
      qm::AudioBuffer<float>* from = &a;
      qm::AudioBuffer<float>* to = &b;
      for (auto& p : fx) {
        const float* in[2] = {from->channel(0).data() + offset, from->channel(1).data() + offset};
        float* out[2] = {to->channel(0).data() + offset, to->channel(1).data() + offset};
        p->process_into(in, 2, out, 2, frames, RATE, 512, reset);
        std::swap(from, to);
      }
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  qm::bench::report_memory(state);
}

void BM_RackProcessWithTail(benchmark::State& state) {
  const auto slots = static_cast<int>(state.range(0));
  qm::plugins::FXRack rack;
  for (int i = 0; i < slots; ++i) rack.load_slot(i, QM_TEST_FX_BUNDLE);
  const auto input = ten_seconds();
  std::size_t frames = 0;
  for (auto _ : state) {
    auto out = rack.process_with_tail(input, RATE);
    frames = out.frames();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rendered_s"] = static_cast<double>(frames) / RATE;
  qm::bench::report_memory(state);
  rack.shutdown();
}

// The benchmark thread is the process's main thread: it plays the main loop.
void BM_MainThreadWakeLatency(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    std::atomic<bool> ran{false};
    Clock::time_point queued, started;
    std::thread caller([&] {
      queued = Clock::now();
      qm::plugins::run_fx_on_main_thread_any([&]() -> std::any {
        started = Clock::now();
        ran = true;
        return {};
      });
    });
    while (!ran) {
      qm::plugins::wait_for_fx_main_thread_work(1.0);
      qm::plugins::pump_fx_main_thread_tasks(8);
    }
    caller.join();
    const double us = std::chrono::duration<double, std::micro>(started - queued).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["p50_us"] = qm::bench::percentile(micros, 0.5);
  state.counters["p99_us"] = qm::bench::percentile(micros, 0.99);
}

}  // namespace

BENCHMARK(BM_PluginsOwnProcess)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PluginsOwnWorkOnInputAndTail)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RackProcessWithTail)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MainThreadWakeLatency)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
