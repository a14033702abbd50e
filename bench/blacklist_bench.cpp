// Plug-in failure records: the host fingerprint of a 200 MB host file against
// `sha256sum` of the same file (ratio), and recording one failure into a
// blacklist of 2,000 entries, the record with its save.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "plugins/catalogue/live_host_registry.hpp"
#include "plugins/catalogue/registry/registry_files.hpp"

namespace fs = std::filesystem;

namespace {

// Lets the two halves of one iteration be timed apart, as the framework's own clock sees only
// their sum.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const fs::path& host_file(const fs::path& dir) {
  static const fs::path file = [&] {
    const fs::path f = dir / "host.bin";
    // The fixed seed gives the same bytes in every run, so the digests are always taken over equal
    // content.
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(f, std::ios::binary);
    // 200 blocks of 131,072 eight-byte words make 209,715,200 bytes; each block is drawn afresh,
    // so the file is not one block repeated.
    for (int mib = 0; mib < 200; ++mib) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // The stream closes as the lambda ends, which flushes the last bytes before a caller can read
    // the file.
    return f;
  }();
  return file;
}

void BM_FingerprintAgainstSha256sum(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm_blacklist_bench_");
  const fs::path file = host_file(scratch.dir);
  double ours = 0, tool = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::plugins::host_build_fingerprint(file));
    ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // Our own scratch path, no quote in it.
    const int status = std::system(("sha256sum '" + file.string() + "' > /dev/null").c_str());
    // This span also holds the start of the shell and of the tool, not the hashing alone.
    tool += seconds_since(t0);
    if (status != 0) state.SkipWithError("sha256sum failed");
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = tool / static_cast<double>(state.iterations());
  // The iteration count cancels out, so totals serve: 0.6 s against 0.8 s gives 0.75, and below 1
  // the fingerprint is the faster.
  state.counters["ratio"] = ours / tool;
}
// Wall time, because sha256sum works in a child process whose CPU time this thread's clock does
// not count.
BENCHMARK(BM_FingerprintAgainstSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RecordFailureInto2000Entries(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm_blacklist_data_");
  ::setenv("QUILLMERE_USER_DATA", scratch.dir.string().c_str(), 1);
  {
    // The lock covers the filling only and is released at the block's end, before the save and the
    // timed calls.
    auto& reg = qm::app::plugin_registry();
    std::lock_guard lock(reg.lock);
    reg.blacklist = qm::Json::object();
    for (int i = 0; i < 2000; ++i) {
      const std::string path = "/plugins/Synth" + std::to_string(i) + ".vst3";
      reg.blacklist[path] = qm::Json{{"name", "Synth" + std::to_string(i)},
                                     {"type", "VST3"},
                                     {"manufacturer", "M"},
                                     {"error", "crashed while loading"},
                                     {"kind", "crash"},
                                     {"host", "0123456789abcdef"},
                                     {"failures", 1},
                                     {"last_failed_at", 1.7e9}};
    }
  }
  // Written once before the loop, so the first timed record does not start from an unsaved list.
  qm::plugins::save_blacklist();
  (void)qm::plugins::plugin_host_build();  // computed once per process, not part of a record
  int n = 0;
  for (auto _ : state) {
    // The 50 iterations name Synth0 to Synth49, paths already filled in above; the modulo keeps
    // any higher count within the 2,000.
    qm::plugins::record_plugin_failure("/plugins/Synth" + std::to_string(n++ % 2000) + ".vst3",
                                       "Plugin host exited unexpectedly (signal 11)", "crash");
  }
  state.counters["entries"] = 2000;
}
BENCHMARK(BM_RecordFailureInto2000Entries)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
