// The Corvane export route over 2,000 regions on 500 files with a writer
// that only records (route time; every file's header read once), and the
// open-folder round trip with a recording file manager (per request).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/export/sample_sets/corvane_export_route.hpp"
#include "api/desktop/open_folder_route.hpp"
#include "app/storage/http_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;

// Every libsndfile open of the process passes here (linked with
// --wrap=sf_open), so the bench can count the route's header reads.
static std::atomic<long> g_sf_opens{0};
extern "C" SNDFILE* __real_sf_open(const char* path, int mode, SF_INFO* info);
// With --wrap the linker sends calls of sf_open here and binds __real_sf_open to the library's own
// function. Both names need C linkage, since a mangled one would not match.
extern "C" SNDFILE* __wrap_sf_open(const char* path, int mode, SF_INFO* info) {
  ++g_sf_opens;
  return __real_sf_open(path, mode, info);
}

namespace {

// Writes nothing and only reports the sizes it was handed, so the measured time is the route's
// own. The result takes the region count first, although the samples come first in the parameters.
class NullWriter final : public qm::api::CorvaneWriter {
 public:
  qm::api::CorvaneWriteResult write(const qm::Json& samples, const qm::Json& regions, const std::string&,
                                    const std::string&) override {
    return {static_cast<std::int64_t>(regions.size()), static_cast<std::int64_t>(samples.size())};
  }
};

class RecordingManager final : public qm::api::FileManager {
 public:
  // All four actions share this count, so it tells how often the manager was used but not which
  // action ran.
  long calls = 0;
  void reveal(const std::string&) override { ++calls; }
  void select_file(const std::string&) override { ++calls; }
  void start_file(const std::string&) override { ++calls; }
  void open_folder(const std::string&) override { ++calls; }
};

// register_allowed_root is given no registry, so the new one has to be installed before it is
// called.
void install_roots(const fs::path& dir) {
  auto roots = std::make_shared<qm::app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string());
  qm::app::install_allowed_roots(roots);
  qm::app::register_allowed_root(dir.string());
}

void BM_CorvaneRoute2000RegionsOn500Files(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm_corvane_bench_");
  install_roots(scratch.dir);
  // One short file, copied: the route reads headers only.
  const fs::path first = scratch.dir / "src" / "s0.wav";
  if (std::system(("sox -D -n -r 44100 -c 1 -b 16 '" + first.string() + "' synth 0.05 sine 440").c_str()) != 0) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  // Starts at 1 because s0 is the source, and copy_file throws when the target exists.
  for (int i = 1; i < 500; ++i) fs::copy_file(first, scratch.dir / "src" / ("s" + std::to_string(i) + ".wav"));
  qm::Json regions = qm::Json::array();
  // Four regions share each file: regions 0 and 500 both use s0 on key 36, at velocities 1 to 32
  // and 33 to 64. Keys run from 36 to 95 and repeat after 60 files.
  for (int r = 0; r < 2000; ++r) {
    const int file = r % 500;
    regions.push_back({{"absolute_path", (scratch.dir / "src" / ("s" + std::to_string(file) + ".wav")).string()},
                       {"pitch_keycenter", 36 + file % 60},
                       {"lokey", 36 + file % 60},
                       {"hikey", 36 + file % 60},
                       {"lovel", (r / 500) * 32 + 1},
                       {"hivel", (r / 500) * 32 + 32}});
  }
  const qm::Json body = {{"project_name", "Kit"}, {"output_dir", (scratch.dir / "out").string()}, {"regions", regions}};
  // Both hooks outlive this function unless reset, which is why they are cleared after the loop;
  // the early return above comes before they are set.
  qm::api::set_corvane_gate([] { return true; });
  qm::api::set_corvane_writer_loader([] { return std::make_shared<NullWriter>(); });
  long opens = 0;
  for (auto _ : state) {
    // The difference leaves out earlier opens, and each iteration overwrites the last result: 500
    // means one read per file, 2000 one per region.
    const long before = g_sf_opens.load();
    qm::app::ExportPass pass("CORVANE", regions.size());
    benchmark::DoNotOptimize(qm::api::export_project_corvane(body));
    opens = g_sf_opens.load() - before;
  }
  qm::api::set_corvane_gate(nullptr);
  qm::api::set_corvane_writer_loader(nullptr);
  state.counters["header_reads"] = static_cast<double>(opens);
  state.counters["regions"] = 2000;
}
BENCHMARK(BM_CorvaneRoute2000RegionsOn500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFolderRoundTrip(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm_open_folder_bench_");
  install_roots(scratch.dir);
  const fs::path file = scratch.dir / "src" / "kit.sfz";
  std::system(("touch '" + file.string() + "'").c_str());
  RecordingManager manager;
  const qm::Json body = {{"path", file.string()}};
  for (auto _ : state) benchmark::DoNotOptimize(qm::api::open_project_folder(body, manager, "linux"));
  // A total over all iterations, so it equals the iteration count when each request calls the
  // manager once.
  state.counters["opened"] = static_cast<double>(manager.calls);
}
BENCHMARK(BM_OpenFolderRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
