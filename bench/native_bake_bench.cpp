// The native FX bake with the real engine and the test effect, on a 10 s
// stereo source at 48 kHz:
// - a cache hit against copying the result file (target <= 3x);
// - a pooled bake (cache missed, engine and chain reused) against the
//   engine's own render-file of the same request (target <= 1.2x);
// - a cold bake: engine start, rate probe, chain load and render.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "bench_support.hpp"
#include "common/base64.hpp"
#include "platform/vst3/state_blob.hpp"
#include "plugins/native_bake/native_bake_host.hpp"
#include "plugins/native_bake/native_bake_internal.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"
#include "qm_native_bake_engine.hpp"
#include "qm_test_plugins.hpp"

namespace {

namespace fs = std::filesystem;
namespace detail = qm::plugins::bake_detail;

// Packs 28 bytes: a 4-byte version, then three doubles from offset 4. memcpy is used because that
// offset is not aligned for a double. The bytes are in the machine's own order.
std::string doubling_state() {
  std::string component(4 + 3 * 8, '\0');
  const std::int32_t version = 1;
  const double values[3] = {1.0, 0.0, 0.0};
  std::memcpy(component.data(), &version, 4);
  std::memcpy(component.data() + 4, values, sizeof values);
  return qm::base64_encode(qm::vst3::pack_state_blob(component, ""));
}

// The destructor body runs before the members are destroyed, so the pool is shut down while the
// scratch folder still exists. Declaring scratch first also lets the request use its path.
struct Fixture {
  qm::bench::ScratchDir scratch{"qm_native_bake_bench_"};
  qm::plugins::BakeRequest request;
  Fixture() {
    ::setenv("QUILLMERE_USER_DATA", (scratch.dir / "appdata").c_str(), 1);
    request.source_path = qm::bench::write_stereo_tone(scratch.dir / "src" / "tone.wav", 48000, 480000,
                                                       SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1);
    request.tail_seconds = 1.0;
    request.chain = {{0, QM_TEST_FX_BUNDLE, doubling_state(), false}};
  }
  ~Fixture() { qm::plugins::shutdown_pool(); }
  std::string bake() { return qm::plugins::bake(request, {.binary = QM_NATIVE_BAKE_ENGINE}); }
  // The error code keeps a failed removal from throwing.
  void drop_cache() {
    std::error_code ec;
    fs::remove_all(detail::cache_dir(), ec);
  }
};

// Built on first use and shared by the benchmarks, so pool and cache state carries over from one
// to the next. Each benchmark has to set up the state it wants to measure.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Removes the whole folder around the result, so pass only a file that has a folder to itself.
void forget(const std::string& result) {
  std::error_code ec;
  fs::remove_all(fs::path(result).parent_path(), ec);
}

void BM_CacheHit(benchmark::State& state) {
  Fixture& f = fixture();
  // An untimed bake fills the cache. Its delivered file is dropped, and the loop then asks for the
  // same request again.
  forget(f.bake());
  for (auto _ : state) {
    const std::string out = f.bake();
    state.PauseTiming();
    forget(out);
    state.ResumeTiming();
  }
}

void BM_CopyResult(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string result = f.bake();
  for (auto _ : state) {
    // copy_file throws if the target exists, so each pass needs a new name.
    const std::string target = detail::fresh_target(f.request);
    fs::copy_file(result, target);
    state.PauseTiming();
    forget(target);
    state.ResumeTiming();
  }
  // The source of the copies has to last until the loop ends.
  forget(result);
}

void BM_PooledBake(benchmark::State& state) {
  Fixture& f = fixture();
  forget(f.bake());
  for (auto _ : state) {
    state.PauseTiming();
    // The cache goes before each bake but the pool stays, so the bake has to render with a running
    // engine.
    f.drop_cache();
    state.ResumeTiming();
    const std::string out = f.bake();
    state.PauseTiming();
    forget(out);
    state.ResumeTiming();
  }
}

void BM_EngineRenderFile(benchmark::State& state) {
  Fixture& f = fixture();
  // A host of its own, outside the pool. Start and chain load come before the loop, leaving the
  // render alone in the timing.
  qm::plugins::NativeBakeHost host(QM_NATIVE_BAKE_ENGINE, std::nullopt, 48000);
  host.start();
  host.load_chain(f.request.chain);
  for (auto _ : state) {
    const std::string out = host.render(f.request.source_path, f.request.tail_seconds);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  host.stop();
  std::error_code ec;
  fs::remove_all(host.out_dir(), ec);
}

void BM_ColdBake(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Pool, probed rate and cache are all cleared. Leaving out one of them would let the bake
    // reuse earlier work and no longer be cold.
    qm::plugins::shutdown_pool();
    detail::reset_device_rate_for_testing();
    f.drop_cache();
    state.ResumeTiming();
    const std::string out = f.bake();
    state.PauseTiming();
    forget(out);
    state.ResumeTiming();
  }
}

// Wall-clock time is used because CPU time of this process would miss work done in the engine's
// process.
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyResult)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PooledBake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_EngineRenderFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_ColdBake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
