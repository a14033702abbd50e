// The TX16Wx program export (request record in, answer out, inside its
// export pass) on 200 regions of 5 s stereo, against the plain tools doing
// the files' work in the same run:
// - 16-bit 44.1 kHz sources take the keep path (a copy): against `cp`;
// - 24-bit 48 kHz sources are reduced to 16 bits: against `sox -b 16`;
// - 24-bit 96 kHz sources through the default path (resampled to 48 kHz):
//   against `sox -r 48000 -b 16`, and through Maximum Compatibility Mode
//   (44.1 kHz): against `sox -r 44100 -b 16`.
// Target: the route at most 1.5 times its tool. Peak memory is the resident
// peak during the export itself, less the resident size it began with
// ("peak_growth_MiB", from VmHWM reset before each run), next to the largest
// source ("largest_source_MiB"): a few waves are decoded at a time (one per
// worker), so it stays bounded by that many of it plus a constant.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api/export/kits/txprog_export.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/http_export.hpp"
#include "app/models/request_model.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

constexpr int kRegions = 200;
constexpr int kSeconds = 5;

struct SourceSet {
  const char* label;
  int rate;
  int format;
  bool max_compatibility;
  std::string tool;  // the shell command for one file: $IN and $OUT
};

const SourceSet& source_set(int index) {
  static const SourceSet sets[] = {
      {"16-bit 44.1k (keep)", 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, "cp \"$IN\" \"$OUT\""},
      {"24-bit 48k (dither)", 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, "sox \"$IN\" -b 16 \"$OUT\""},
      {"24-bit 96k (to 48k)", 96000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, "sox \"$IN\" -r 48000 -b 16 \"$OUT\""},
      {"24-bit 96k (max compat)", 96000, SF_FORMAT_WAV | SF_FORMAT_PCM_24, true, "sox \"$IN\" -r 44100 -b 16 \"$OUT\""},
  };
  return sets[index];
}

struct Fixture {
  qm::bench::ScratchDir scratch{"qm_txprog_bench_"};
  std::vector<Json> regions;  // per source set
  std::vector<double> largest_mib;
  Fixture() {
    qm::app::register_session_root(scratch.dir.string());
    for (int s = 0; s < 4; ++s) {
      const SourceSet& set = source_set(s);
      const fs::path dir = scratch.dir / "src" / std::to_string(s);
      fs::create_directories(dir);
      Json list = Json::array();
      std::uintmax_t largest = 0;
      for (int i = 0; i < kRegions; ++i) {
        const fs::path path = dir / ("s" + std::to_string(i) + ".wav");
        if (s == 3) {
          fs::copy_file(scratch.dir / "src" / "2" / path.filename(), path);
        } else {
          qm::bench::write_stereo_tone(path, set.rate, static_cast<sf_count_t>(kSeconds) * set.rate, set.format, i);
        }
        largest = std::max(largest, fs::file_size(path));
        const int key = 20 + i % 100;
        list.push_back(Json{{"sample", path.filename().string()},
                            {"absolute_path", path.string()},
                            {"pitch_keycenter", key},
                            {"lokey", key},
                            {"hikey", key},
                            {"lovel", i < 100 ? 1 : 64},
                            {"hivel", i < 100 ? 63 : 127},
                            {"loop_mode", "loop_forward"},
                            {"loop_start", set.rate},
                            {"loop_end", 3 * set.rate}});
      }
      regions.push_back(std::move(list));
      largest_mib.push_back(static_cast<double>(largest) / (1024.0 * 1024.0));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The resident peak from here on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return 0.0;
}

void BM_Route(benchmark::State& state) {
  Fixture& f = fixture();
  const int s = static_cast<int>(state.range(0));
  const SourceSet& set = source_set(s);
  const fs::path out = f.scratch.dir / ("route" + std::to_string(s));
  const Json payload =
      qm::app::bind_model("ExportTxProgPayload", Json{{"project_name", "Bench"},
                                                      {"output_dir", out.string()},
                                                      {"regions", f.regions[s]},
                                                      {"overwrite", true},
                                                      {"max_compatibility_mode", set.max_compatibility}});
  state.SetLabel(set.label);
  double growth = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    reset_peak();
    const double before = status_mib("VmRSS:");
    state.ResumeTiming();
    qm::app::ExportPass pass("TXPROG", kRegions);
    try {
      benchmark::DoNotOptimize(qm::api::export_project_txprog(payload));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    growth = std::max(growth, status_mib("VmHWM:") - before);
  }
  state.counters["peak_growth_MiB"] = growth;
  state.counters["largest_source_MiB"] = f.largest_mib[s];
}

void BM_Tool(benchmark::State& state) {
  Fixture& f = fixture();
  const int s = static_cast<int>(state.range(0));
  const SourceSet& set = source_set(s);
  const fs::path out = f.scratch.dir / ("tool" + std::to_string(s));
  fs::create_directories(out);
  const fs::path dir = f.scratch.dir / "src" / std::to_string(s);
  // One shell runs the tool over every file, as the route runs over them.
  const std::string loop = "cd '" + dir.string() + "' && for IN in *.wav; do OUT='" + out.string() + "'/\"$IN\"; " +
                           set.tool + " || exit 1; done";
  state.SetLabel(set.label);
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
    if (std::system((loop + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
  }
}

BENCHMARK(BM_Route)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Tool)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
