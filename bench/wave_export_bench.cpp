// The sample-file exports against plain libsndfile and the bank writer:
// - resolving regions found only among 50 allowed roots (time per region and
//   file-status calls per region, counted by wrapping the C library's stat
//   family in this program);
// - naming 10,000 regions in standard and hardware-safe form;
// - POST /api/project/export-wave and POST /api/project/export ("sfz",
//   "sf2") over N regions of 5 s 24-bit stereo, against reading and writing
//   the same files with libsndfile (target: at most 1.5x) and, for "sf2",
//   against write_sf2 alone (target: at most 1.2x).
// N is QM_BENCH_EXPORT_REGIONS (default 1000). Peak memory is the process's
// maximum resident size; new_ms and replace_ms are the export into a new
// folder and the one replacing its files.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "api/export/sample_sets/sfz_project_export.hpp"
#include "api/export/sample_sets/wave_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "model/audio_convert.hpp"

// Every stat-family call of the process, libstdc++'s filesystem included,
// lands here first: the resolver's cost is dominated by how many probes it
// makes, which a time alone cannot show.
std::atomic<std::int64_t> g_stat_calls{0};

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

extern "C" {
int stat(const char* path, struct stat* buf) {
  static const auto real = next_symbol<int (*)(const char*, struct stat*)>("stat");
  g_stat_calls.fetch_add(1, std::memory_order_relaxed);
  return real(path, buf);
}
int lstat(const char* path, struct stat* buf) {
  static const auto real = next_symbol<int (*)(const char*, struct stat*)>("lstat");
  g_stat_calls.fetch_add(1, std::memory_order_relaxed);
  return real(path, buf);
}
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  static const auto real = next_symbol<int (*)(int, const char*, struct stat*, int)>("fstatat");
  g_stat_calls.fetch_add(1, std::memory_order_relaxed);
  return real(dirfd, path, buf, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static const auto real = next_symbol<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  g_stat_calls.fetch_add(1, std::memory_order_relaxed);
  return real(dirfd, path, flags, mask, buf);
}
}

namespace {

namespace fs = std::filesystem;
using qm::Json;

int region_count() {
  const char* v = std::getenv("QM_BENCH_EXPORT_REGIONS");
  return v != nullptr ? std::max(1, std::atoi(v)) : 1000;
}

using qm::bench::report_memory;

struct Sources {
  fs::path dir;
  std::vector<fs::path> files;
  std::int64_t bytes = 0;
  Sources() {
    dir = qm::bench::swept_temp_path("qm_wave_bench_");
    fs::create_directories(dir / "src");
    qm::app::register_session_root((dir / "src").string());
    qm::AudioBuffer<double> audio(2, 5 * 44100);
    for (int i = 0; i < region_count(); ++i) {
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t f = 0; f < audio.frames(); ++f)
          audio.at(c, f) = 0.3 * std::sin(0.01 * (i % 50 + 1) * static_cast<double>(f) + static_cast<double>(c));
      const fs::path p = dir / "src" / ("s" + std::to_string(i) + ".wav");
      qm::model::write_audio(p, audio, 44100, "PCM_24");
      files.push_back(p);
      bytes += static_cast<std::int64_t>(fs::file_size(p));
    }
  }
  ~Sources() { fs::remove_all(dir); }
  Json regions() const {
    Json out = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const int key = 36 + static_cast<int>(i % 64);
      out.push_back(Json{{"sample", files[i].filename().string()},
                         {"absolute_path", files[i].string()},
                         {"pitch_keycenter", key},
                         {"lokey", key},
                         {"hikey", key},
                         {"lovel", 1},
                         {"hivel", 127},
                         {"roundRobinIndex", static_cast<int>(i / 64) + 1},
                         {"loop_start", 44100},
                         {"loop_end", 176400},
                         {"loop_mode", "loop_continuous"}});
    }
    return out;
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

// Every whole export starts from the same disk state: what the side before
// it left unwritten is flushed first, outside the timing, so no side pays
// for another's write-back (the kernel throttles a writer once too much
// waits to be written).
void settle_disk(benchmark::State& state) {
  state.PauseTiming();
  ::sync();
  state.ResumeTiming();
}

// The two iterations of a whole export: the first writes into a new folder,
// the second replaces every file of the first (a re-export), which costs a
// file system more; each is reported on its own.
class Passes {
 public:
  void start() { began_ = std::chrono::steady_clock::now(); }
  void stop() {
    ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count());
  }
  void report(benchmark::State& state) const {
    if (!ms_.empty()) state.counters["new_ms"] = ms_.front();
    if (ms_.size() > 1) state.counters["replace_ms"] = ms_[1];
  }

 private:
  std::chrono::steady_clock::time_point began_;
  std::vector<double> ms_;
};

void count_bytes(benchmark::State& state, std::int64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// --- Resolution and naming ---------------------------------------------------

void BM_ResolveAmongFiftyRoots(benchmark::State& state) {
  const fs::path base = qm::bench::swept_temp_path("qm_roots_bench_");
  Json regions = Json::array();
  for (int r = 0; r < 50; ++r) {
    const fs::path root = base / ("root" + std::to_string(r));
    fs::create_directories(root / "Samples");
    qm::app::register_session_root(root.string());
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "take" + std::to_string(i) + ".wav";
    std::ofstream(base / ("root" + std::to_string(i % 50)) / "Samples" / name) << "x";
    regions.push_back(Json{{"sample", "Lost/" + name}});
  }
  std::int64_t stat_calls = 0;
  for (auto _ : state) {
    qm::api::WaveExport ex(Json{{"output_dir", (base / "out").string()}});
    const std::int64_t before = g_stat_calls.load();
    for (const Json& r : regions) benchmark::DoNotOptimize(ex.resolve_region_sample_path(r));
    stat_calls += g_stat_calls.load() - before;
  }
  state.counters["s_per_region"] =
      benchmark::Counter(5000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["stat_calls_per_region"] = static_cast<double>(stat_calls) /
                                            (5000.0 * static_cast<double>(state.iterations()));
  fs::remove_all(base);
}

void BM_Naming(benchmark::State& state) {
  const bool pa5x = state.range(0) == 1;
  Json regions = Json::array();
  for (int i = 0; i < 10000; ++i) {
    regions.push_back(Json{{"sample", "Piano_" + std::to_string(i % 88) + ".wav"},
                           {"pitch_keycenter", 21 + i % 88},
                           {"lokey", 21 + i % 88},
                           {"hikey", 21 + i % 88},
                           {"hivel", 127 - (i / 88) % 8 * 16},
                           {"layerName", "Layer " + std::to_string(i % 8)}});
  }
  qm::api::WaveExport ex(Json{{"pa5x_safe", pa5x}});
  for (auto _ : state) {
    qm::model::UsedNames used;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      benchmark::DoNotOptimize(pa5x ? ex.pa5x_output_name(qm::api::WaveExport::region_to_naming_dict(regions[i]), used)
                                    : ex.output_name(regions[i], static_cast<std::int64_t>(i), used));
    }
  }
  state.counters["names_per_s"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
}

// --- Whole exports --------------------------------------------------------------

void BM_PlainReadWrite(benchmark::State& state) {
  Sources& s = sources();
  const fs::path out = s.dir / "plain";
  fs::create_directories(out);
  std::vector<int> buffer;
  Passes passes;
  for (auto _ : state) {
    settle_disk(state);
    passes.start();
    for (const fs::path& p : s.files) {
      SF_INFO info{};
      SNDFILE* in = sf_open(p.c_str(), SFM_READ, &info);
      buffer.resize(static_cast<std::size_t>(info.frames * info.channels));
      sf_readf_int(in, buffer.data(), info.frames);
      sf_close(in);
      SNDFILE* o = sf_open((out / p.filename()).c_str(), SFM_WRITE, &info);
      sf_writef_int(o, buffer.data(), info.frames);
      sf_close(o);
    }
    passes.stop();
  }
  passes.report(state);
  count_bytes(state, s.bytes);
  report_memory(state);
}

void BM_WaveExportRoute(benchmark::State& state) {
  Sources& s = sources();
  const Json payload = qm::app::bind_model("ExportWavePayload", Json{{"output_dir", (s.dir / "wave").string()},
                                                                     {"regions", s.regions()},
                                                                     {"overwrite", true}});
  Passes passes;
  for (auto _ : state) {
    settle_disk(state);
    passes.start();
    const Json reply = qm::api::export_wave(payload);
    passes.stop();
    if (reply["status"] != "success") state.SkipWithError("export failed");
  }
  passes.report(state);
  count_bytes(state, s.bytes);
  report_memory(state);
}

void BM_SfzProjectExport(benchmark::State& state) {
  Sources& s = sources();
  const std::string format = state.range(0) == 0 ? "sfz" : "sf2";
  const Json payload = qm::app::bind_model("ExportPayload", Json{{"project_name", "Bench"},
                                                                 {"output_dir", (s.dir / ("p_" + format)).string()},
                                                                 {"regions", s.regions()},
                                                                 {"format", format},
                                                                 {"bit_depth", "source"},
                                                                 {"overwrite", true}});
  Passes passes;
  for (auto _ : state) {
    settle_disk(state);
    qm::app::ExportPass pass("SFZ", region_count());
    passes.start();
    benchmark::DoNotOptimize(qm::api::export_project(payload));
    passes.stop();
  }
  passes.report(state);
  count_bytes(state, s.bytes);
  report_memory(state);
}

void BM_WriteSf2Alone(benchmark::State& state) {
  Sources& s = sources();
  Json records = Json::array();
  const Json bound = qm::app::bind_model("ExportPayload", Json{{"project_name", "Bench"},
                                                               {"output_dir", s.dir.string()},
                                                               {"regions", s.regions()},
                                                               {"format", "sf2"},
                                                               {"bit_depth", "source"}});
  for (const Json& r : bound["regions"]) records.push_back(qm::api::sf2_writer_record(r));
  qm::formats::sf2::Sf2WriteOptions options;
  options.project_name = "Bench";
  for (auto _ : state) {
    settle_disk(state);
    if (!qm::formats::sf2::write_sf2(s.dir / "alone.sf2", records, options)) {
      state.SkipWithError(qm::formats::sf2::get_last_sf2_write_error().c_str());
      break;
    }
  }
  count_bytes(state, s.bytes);
  report_memory(state);
}

BENCHMARK(BM_ResolveAmongFiftyRoots)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Naming)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WaveExportRoute)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SfzProjectExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteSf2Alone)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
