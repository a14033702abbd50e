// GET /api/audio through the real backend on the loopback interface:
// - the file answer's throughput for a 1 GB WAV (curl to /dev/null);
// - a 1 MB range request against `dd` reading the same bytes (time ratio);
// - a crossfade preview of a 60 s stereo 24-bit sample (decode, crossfade,
//   encode, store in the render cache);
// and, in process, a prune of a render cache folder of 10,000 files.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tests/http/http_backend_process.hpp"
#include "backend_bench_env.hpp"
#include "../tests/http/http_test_client.hpp"
#include "api/playback/render_cache.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::ms_since;
using qm::bench::sh;

constexpr const char* kToken = "audio-bench-token";

struct Env : qm::bench::BackendBenchEnv {
  Env() : BackendBenchEnv("qm_audio_serving_bench", kToken) {}
  std::string url(const fs::path& file, const std::string& extra = "") const {
    return "'http://127.0.0.1:" + std::to_string(backend->port()) + "/api/audio?path=" + file.string() + extra + "'";
  }
  std::string curl(const fs::path& file, const std::string& options, const std::string& extra = "") const {
    return "curl -sf -o /dev/null -H 'Authorization: Bearer " + std::string(kToken) + "' " + options + " " +
           url(file, extra);
  }
};

// Destroyed at exit, which stops and reaps the backend and removes its folder.
Env& env() {
  static Env e;
  return e;
}

// A 1 GB 24-bit stereo WAV with real (non-sparse) noise data, so the file
// answer reads real pages.
fs::path one_gigabyte_wav() {
  const fs::path f = env().samples / "huge.wav";
  if (!fs::exists(f) && sh("sox -n -r 48000 -c 2 -b 24 '" + f.string() + "' synth 3728 whitenoise vol 0.1") != 0)
    std::abort();
  return f;
}

void BM_FileAnswer1GB(benchmark::State& state) {
  const fs::path f = one_gigabyte_wav();
  const double mb = static_cast<double>(fs::file_size(f)) / 1e6;
  sh("cat '" + f.string() + "' > /dev/null");  // warm the page cache for both sides
  double total_ms = 0.0;
  for (auto _ : state) {
    const auto t = Clock::now();
    if (sh(env().curl(f, "")) != 0) state.SkipWithError("curl failed");
    const double ms = ms_since(t);
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["MB_per_s"] = mb * static_cast<double>(state.iterations()) / (total_ms / 1000.0);
}
BENCHMARK(BM_FileAnswer1GB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Range1MBVersusDd(benchmark::State& state) {
  const fs::path f = one_gigabyte_wav();
  std::vector<double> route, client, dd;
  std::uint64_t offset = 123456789;
  for (auto _ : state) {
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + 1048575);
    auto t = Clock::now();
    if (sh(env().curl(f, "-r " + range)) != 0) state.SkipWithError("curl failed");
    route.push_back(ms_since(t));
    // The same request from this process: the route without curl's start-up.
    t = Clock::now();
    const auto answer =
        qm::testing::http_request(env().backend->port(), "GET", "/api/audio?path=" + f.string(),
                                  {{"Authorization", std::string("Bearer ") + kToken}, {"Range", "bytes=" + range}});
    if (answer.status != 206 || answer.body.size() != 1048576) state.SkipWithError("range answer wrong");
    client.push_back(ms_since(t));
    t = Clock::now();
    sh("dd if='" + f.string() + "' of=/dev/null bs=1048576 count=1 iflag=skip_bytes skip=" + std::to_string(offset));
    dd.push_back(ms_since(t));
    state.SetIterationTime(route.back() / 1000.0);
    offset += 7340033;
  }
  state.counters["route_p50_ms"] = qm::bench::percentile(route, 0.5);
  state.counters["dd_p50_ms"] = qm::bench::percentile(dd, 0.5);
  state.counters["ratio_p50"] = qm::bench::percentile(route, 0.5) / qm::bench::percentile(dd, 0.5);
  state.counters["in_process_client_p50_ms"] = qm::bench::percentile(client, 0.5);
}
BENCHMARK(BM_Range1MBVersusDd)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_CrossfadePreview60s(benchmark::State& state) {
  const fs::path f = env().samples / "cello60.wav";
  if (!fs::exists(f) && sh("sox -n -r 48000 -c 2 -b 24 '" + f.string() + "' synth 60 sine 220 sine 331 vol 0.4") != 0)
    std::abort();
  int i = 0;
  for (auto _ : state) {
    // A new length each time, so every request writes a new render.
    const std::string extra = "&loop_start=480000&loop_end=2400000&loop_mode=loop_forward&loop_crossfade_samples=" +
                              std::to_string(2048 + i++);
    const auto t = Clock::now();
    if (sh(env().curl(f, "", extra)) != 0) state.SkipWithError("curl failed");
    state.SetIterationTime(ms_since(t) / 1000.0);
  }
}
BENCHMARK(BM_CrossfadePreview60s)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Prune10000(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm_render_prune_bench_");
  const fs::path dir = scratch.dir / "cache";
  fs::create_directories(dir);
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("r" + std::to_string(i) + ".0123456789abcdef.wav")) << "RIFF";
  for (auto _ : state) {
    // Above the cap but every render recent: the whole list is read, sorted
    // and walked, and nothing goes, so each round sees the same folder.
    qm::api::prune_render_cache(dir, 1);
  }
  state.counters["files"] = 10000;
}
BENCHMARK(BM_Prune10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
