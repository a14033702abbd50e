// Plug-in catalogue figures: the cache-hit list answer with 2,000 bundles
// (p50, p99), a cold scan of 1,000 bundles, the fingerprint alone; the
// binary token scan on a 500 MB file against grep; makers plus
// classification of 2,000 records; factory probes of 40 bundles with one
// worker and with the default pool, and the cost of one probe against the
// engine run straight from a shell.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/catalogue/catalogue_routes.hpp"
#include "plugins/catalogue/scanner/category_sources.hpp"
#include "plugins/catalogue/scanner/classify.hpp"
#include "plugins/catalogue/scanner/driver.hpp"
#include "plugins/catalogue/scanner/manufacturer.hpp"
#include "plugins/catalogue/scanner/probes.hpp"
#include "plugins/catalogue/scanner/scan_cache.hpp"
#include "plugins/catalogue/scanner/search_paths.hpp"
#include "bench_support.hpp"
#include "common/process.hpp"
#if QM_CATALOGUE_PROBES
#include "qm_catalogue_engine.hpp"
#include "qm_test_plugins.hpp"
#endif

namespace fs = std::filesystem;
using namespace qm::plugins;

namespace {

// The folder is made once, on the first call, and later calls return the same path. That first
// call also sets the environment variable, so it has to come before the process-wide scanner
// settings are asked for. The exit handler is registered after root is constructed, which makes it
// run before root is destroyed and lets it still use the path.
fs::path bench_root() {
  static const fs::path root = [] {
    fs::path r = qm::bench::swept_temp_path("qm_catalogue_bench_");
    fs::remove_all(r);
    fs::create_directories(r);
    ::setenv("QUILLMERE_USER_DATA", (r / "appdata").c_str(), 1);
    return r;
  }();
  // Gone when the benchmark ends; a killed run's is swept by the next.
  static const bool removed_at_exit = std::atexit([] { fs::remove_all(root); }) == 0;
  (void)removed_at_exit;
  return root;
}

// `count` bundles in maker folders of 20, each with a small binary.
fs::path make_tree(const std::string& name, int count) {
  // A tree is built once per name and then shared, so three benchmarks use the same tree2000. A
  // given name must always be asked for with the same count, because an existing tree is returned
  // without looking at its size.
  const fs::path root = bench_root() / name;
  if (fs::exists(root)) return root;
  for (int i = 0; i < count; ++i) {
    // Number 45 becomes Maker2/Plug 45.vst3, and being odd it carries the Fx|Delay token; 2,000
    // bundles fill 100 maker folders.
    const fs::path bundle = root / ("Maker" + std::to_string(i / 20)) / ("Plug " + std::to_string(i) + ".vst3");
    fs::create_directories(bundle / "Contents" / "x86_64-linux");
    std::ofstream(bundle / "Contents" / "x86_64-linux" / ("Plug " + std::to_string(i) + ".so"))
        << std::string(4096, 'x') << (i % 2 ? "Fx|Delay" : "Instrument|Synth");
  }
  return root;
}

// Each tag gets a data folder of its own, so the cache file of one benchmark cannot answer for
// another. The defaults file and the engine name paths that nothing here creates.
ScannerSettings settings_for(const fs::path& tree, const std::string& tag) {
  ScannerSettings s;
  s.app_data_dir = bench_root() / ("data-" + tag);
  fs::create_directories(s.app_data_dir);
  s.paths_config_file = s.app_data_dir / "plugin_search_paths.json";
  s.paths_defaults_file = s.app_data_dir / "none.json";
  s.cache_file = s.app_data_dir / "plugin_scan_cache.json";
  s.engine = (bench_root() / "no-engine").string();
  s.processors = std::thread::hardware_concurrency();
  // The search paths are a JSON array holding just the tree. The temporary stream closes at the
  // end of the statement, so the file is complete before the settings are used.
  std::ofstream(s.paths_config_file) << "[\"" << tree.string() << "\"]";
  return s;
}

// Sorts the caller's samples in place and needs at least one. With 50 samples p50 is index 25 and
// p99 is index 49, the slowest call.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The list route's handler on a valid cache (the scanner settings of the
// process point at the application-data folder of the bench).
void BM_CacheHitList2000(benchmark::State& state) {
  const fs::path tree = make_tree("tree2000", 2000);
  bench_root();
  const ScannerSettings& s = scanner_settings();
  // The tree is written as the search path before the cache is dropped, so that the filling scan
  // below sees this tree.
  std::ofstream(s.paths_config_file) << "[\"" << tree.string() << "\"]";
  invalidate_cache(s);
  list_plugins();  // the scan that fills the cache
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list_plugins());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ms);
}
BENCHMARK(BM_CacheHitList2000)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ColdScan1000(benchmark::State& state) {
  const ScannerSettings s = settings_for(make_tree("tree1000", 1000), "cold");
  for (auto _ : state) {
    // Dropped in every iteration, as the scan before it would otherwise leave a cache behind. The
    // time of dropping it counts towards the result.
    invalidate_cache(s);
    benchmark::DoNotOptimize(get_installed_plugins(true, s));
  }
}
BENCHMARK(BM_ColdScan1000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Fingerprint2000(benchmark::State& state) {
  const ScannerSettings s = settings_for(make_tree("tree2000", 2000), "fp");
  for (auto _ : state) benchmark::DoNotOptimize(scan_dir_mtimes(s));
}
BENCHMARK(BM_Fingerprint2000)->Unit(benchmark::kMillisecond);

// 500 MB of pseudo-random bytes with a few tokens, scanned through the
// mapping, against grep counting "Fx|" lines on the same file.
void BM_TokenScan500MB(benchmark::State& state) {
  const fs::path file = bench_root() / "big.bin";
  const std::size_t size = 500u * 1024u * 1024u;
  if (!fs::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    // A block is 131,072 words of 8 bytes, 1 MiB, so the loop writes exactly 500 of them. The
    // fixed seed gives the same bytes on every run.
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // Appended behind the random blocks, so this token lies at the very end of the file. The
    // stream closes with this scope, before the scan opens the file.
    out << "|Fx|Delay";
  }
  double ours_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(category_from_vst3_binary(file.string()));
    // Overwritten each time, so the rate below comes from the last iteration alone.
    ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Not to /dev/null: grep stops at the first match when it sees that.
  const std::string cmd = "grep -c -a -F 'Fx|' '" + file.string() + "' > '" + file.string() + ".count'";
  const int rc = std::system(cmd.c_str());
  const double grep_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ours_MBps"] = 500.0 / ours_s;
  // This is the raw status from std::system: 0 when grep found a match, while an exit code of 1
  // shows up as 256.
  state.counters["grep_status"] = rc;
  state.counters["grep_MBps"] = 500.0 / grep_s;
  // Above 1 means the scan beat grep: 0.5 s for grep and 0.25 s for the scan give 2.
  state.counters["grep_over_ours"] = grep_s / ours_s;
}
BENCHMARK(BM_TokenScan500MB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MakersAndClassify2000(benchmark::State& state) {
  const fs::path tree = make_tree("tree2000", 2000);
  const ScannerSettings s = settings_for(tree, "classify");
  PluginList base;
  // The names and folders repeat the scheme of make_tree and must change together with it, or the
  // records point at bundles that do not exist.
  for (int i = 0; i < 2000; ++i) {
    const std::string path =
        (tree / ("Maker" + std::to_string(i / 20)) / ("Plug " + std::to_string(i) + ".vst3")).string();
    base.push_back(qm::Json{{"name", "Plug " + std::to_string(i)}, {"path", path}, {"type", "VST3"}});
  }
  for (auto _ : state) {
    // Works on a fresh copy because the loop writes into the records; the copying is part of the
    // measured time.
    PluginList records = base;
    for (auto& r : records) r["manufacturer"] = get_plugin_manufacturer(r["path"].get<std::string>());
    classify_plugins(records, s);
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_MakersAndClassify2000)->Unit(benchmark::kMillisecond);

#if QM_CATALOGUE_PROBES
// Copies the test bundle to 40 separate paths on the first call and only rebuilds the records on
// later ones. Each call returns the category as unknown again, so no result of an earlier probe is
// carried over.
PluginList probe_targets() {
  PluginList records;
  for (int i = 0; i < 40; ++i) {
    const fs::path bundle = bench_root() / "probe" / ("P" + std::to_string(i) + ".vst3");
    if (!fs::exists(bundle)) {
      fs::create_directories(bundle.parent_path());
      fs::copy(QM_TEST_FX_BUNDLE, bundle, fs::copy_options::recursive);
      const fs::path arch = bundle / "Contents" / QM_TEST_BUNDLE_ARCH;
      // The binary is renamed after its bundle, so P7.vst3 holds P7.so. This relies on the folder
      // holding a single entry, since every entry would get the same name.
      for (const auto& e : fs::directory_iterator(arch)) fs::rename(e.path(), arch / ("P" + std::to_string(i) + ".so"));
    }
    records.push_back(qm::Json{{"name", "P" + std::to_string(i)},
                               {"path", bundle.string()},
                               {"type", "VST3"},
                               {"manufacturer", "Other / Unknown"},
                               {"category", "unknown"}});
  }
  return records;
}

void BM_Probe40(benchmark::State& state) {
  ScannerSettings s;
  s.engine = QM_CATALOGUE_ENGINE;
  s.child_env = qm::environment_map();
  // The argument 1 sets two processors and 0 takes those of the machine. The workers counter shows
  // how many workers each setting really led to.
  s.processors = state.range(0) == 1 ? 2 : std::thread::hardware_concurrency();
  state.counters["workers"] = probe_worker_count(s.processors, s.platform);
  for (auto _ : state) {
    PluginList records = probe_targets();
    probe_vst3_factories(records, s);
    benchmark::DoNotOptimize(records);
  }
}
// Wall time is the measure here, since the probing is done outside the benchmark's own thread,
// whose CPU time would miss it.
BENCHMARK(BM_Probe40)->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneProbeAgainstShell(benchmark::State& state) {
  ScannerSettings s;
  s.engine = QM_CATALOGUE_ENGINE;
  s.child_env = qm::environment_map();
  const std::string bundle = probe_targets()[0]["path"].get<std::string>();
  double ours = 0, shell = 0;
  int n = 0;
  for (auto _ : state) {
    // The two ways alternate within one iteration, so a change in machine load falls on both
    // alike. Read the counters for the comparison, as the library's own time covers the pair.
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(probe_vst3_factory(bundle, s));
    ours += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    const std::string cmd = std::string("'") + QM_CATALOGUE_ENGINE + "' --subcategories '" + bundle + "' > /dev/null";
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
    shell += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  state.counters["probe_ms"] = ours / n;
  state.counters["shell_ms"] = shell / n;
  // Mean extra cost of a probe: totals of 300 ms and 250 ms over 10 iterations give 5 ms. The
  // shell's own start is part of the figure subtracted.
  state.counters["overhead_ms"] = (ours - shell) / n;
}
BENCHMARK(BM_OneProbeAgainstShell)->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// A filter on the command line can pick any benchmark alone, which is why each one prepares its
// own tree or file instead of relying on an earlier one.
BENCHMARK_MAIN();
