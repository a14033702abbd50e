// Resampling a 60 s stereo 24-bit 44.1 kHz file to 48 kHz as whole processes:
// the conversion route's work end to end (decode, convert, write) in a fresh
// process of its own against `sox <in> -r 48000 <out> rate -v`, in turn in
// the same run. Each side's wall time and peak resident size come from its
// own wait4; process start-up is in both. Targets: wall at most 1.1 times
// sox's; the peak grows with the file by at most twice the output or 64 MB,
// whichever is less: a second case converts a source of about 1 GB (made
// for the run in its own temporary folder) and reports its peak beside the
// 60 s one's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/processing/batch_convert.hpp"
#include "bench_support.hpp"
#include "child_run.hpp"
#include "processing_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::bench;

// The child side: one conversion request, as the backend's worker runs it.
int convert_main(const char* dir_text, const char* source) {
  const fs::path dir(dir_text);
  install_roots(dir);
  qm::api::ConvertFormatRequest request;
  request.output_dir = (dir / "project").string();
  request.items.push_back({source, std::nullopt});
  request.target_sample_rate = 48000;
  request.target_bit_depth = 24;
  try {
    benchmark::DoNotOptimize(qm::api::process_convert_format(request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

std::uintmax_t tree_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

void resample_processes_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir("resample_process_bench");
  const fs::path src = dir / "src" / "minute_44100.wav";
  // Made without a shell: the path needs no quoting.
  if (!fs::exists(src) && !measure_program({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "24", src.string(),
                                            "synth", "60", "pinknoise", "vol", "0.3"})
                               .ok()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  const fs::path sox_out = dir / "sox_48000.wav";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ours, theirs;
  double ours_peak = 0, sox_peak = 0, out_mb = 0, sox_out_mb = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "project");
    const ChildCost a = measure_program({self, "--convert", dir.string(), src.string()});
    out_mb = static_cast<double>(tree_bytes(dir / "project" / "Samples")) / 1e6;
    const ChildCost b = measure_program({"sox", "-q", src.string(), "-r", "48000", sox_out.string(), "rate", "-v"});
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("a side failed");
      break;
    }
    sox_out_mb = static_cast<double>(fs::file_size(sox_out)) / 1e6;
    ours.push_back(a.wall_s);
    theirs.push_back(b.wall_s);
    ours_peak = std::max(ours_peak, a.peak_mib);
    sox_peak = std::max(sox_peak, b.peak_mib);
    state.SetIterationTime(a.wall_s);
  }
  fs::remove_all(dir / "project");
  fs::remove(sox_out);
  if (ours.empty()) return;
  const double o = percentile(ours, 0.5), t = percentile(theirs, 0.5);
  state.counters["ours_s"] = o;
  state.counters["sox_v_s"] = t;
  state.counters["ratio"] = o / t;
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["sox_peak_MiB"] = sox_peak;
  state.counters["out_MB"] = out_mb;
  state.counters["sox_out_MB"] = sox_out_mb;
  state.counters["peak_to_out"] = ours_peak * 1.048576 / out_mb;
}
BENCHMARK(resample_processes_vs_sox)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same conversion of a 63-minute stereo 24-bit file (about 1 GB): the
// peak resident size must stay where the 60 s file's is.
void resample_large_source_vs_sox(benchmark::State& state) {
  const fs::path dir = bench_dir("resample_process_bench");
  const fs::path small = dir / "src" / "minute_44100.wav";
  const fs::path src = dir / "src" / "hour_44100.wav";
  if (!fs::exists(small) && !measure_program({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "24", small.string(),
                                              "synth", "60", "pinknoise", "vol", "0.3"})
                                 .ok()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  if (!fs::exists(src)) {
    const fs::path part = dir / "src" / "hour_44100.part.wav";
    if (!measure_program({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "24", part.string(), "synth", "3780",
                          "pinknoise", "vol", "0.3"})
             .ok()) {
      fs::remove(part);
      state.SkipWithError("sox could not make the large fixture");
      return;
    }
    fs::rename(part, src);
  }
  const fs::path sox_out = dir / "sox_hour_48000.wav";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  double small_peak = 0, large_peak = 0, ours_s = 0, sox_s = 0, out_mb = 0;
  for (auto _ : state) {
    fs::remove_all(dir / "project");
    const ChildCost base = measure_program({self, "--convert", dir.string(), small.string()});
    fs::remove_all(dir / "project");
    const ChildCost a = measure_program({self, "--convert", dir.string(), src.string()});
    out_mb = static_cast<double>(tree_bytes(dir / "project" / "Samples")) / 1e6;
    fs::remove_all(dir / "project");
    const ChildCost b = measure_program({"sox", "-q", src.string(), "-r", "48000", sox_out.string(), "rate", "-v"});
    fs::remove(sox_out);
    if (!base.ok() || !a.ok() || !b.ok()) {
      state.SkipWithError("a side failed");
      break;
    }
    small_peak = base.peak_mib;
    large_peak = a.peak_mib;
    ours_s = a.wall_s;
    sox_s = b.wall_s;
    state.SetIterationTime(a.wall_s);
  }
  state.counters["ours_s"] = ours_s;
  state.counters["sox_v_s"] = sox_s;
  state.counters["ratio"] = ours_s / sox_s;
  state.counters["out_MB"] = out_mb;
  state.counters["peak_60s_MiB"] = small_peak;
  state.counters["peak_1GB_MiB"] = large_peak;
  state.counters["growth_MB"] = (large_peak - small_peak) * 1.048576;
}
BENCHMARK(resample_large_source_vs_sox)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) return convert_main(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
