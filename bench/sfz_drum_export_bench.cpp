// The SFZ drum-kit bundle's disk steps against the system tools:
// - materialising N WAV files of 1 MB by byte copy into a staged folder that
//   is synced and swapped in, against `cp` of the same files (target: at
//   most 1.2x), and, for reference, each file synced on its own and `cp`
//   followed by a sync of every copied file (plain `cp` leaves the copies
//   in the page cache, which no durable write can match);
// - reversing one long 96 kHz stereo file, against `sox ... reverse`
//   (peak memory: the reversal reads in blocks);
// - exporting a kit of 64 keys x 4 layers x 4 round robins (1,024 takes of
//   1 MB) through the bundle export, against `cp -r` of the same files
//   (target: at most 1.5x; `cp -r` with a sync of every file for the
//   durable floor), and validating the same kit alone.
// N is QM_BENCH_DRUM_FILES (default 5000); the long file lasts
// QM_BENCH_REVERSE_SECONDS (default 600).
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_samples.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "model/audio_convert.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

using qm::bench::report_memory;

fs::path bench_root() { return qm::bench::swept_temp_path("qm_drum_bench_"); }

fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = bench_root();
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// `count` copies of one 16-bit stereo WAV of 1 MiB of audio.
std::vector<fs::path> one_megabyte_files(const std::string& folder, int count) {
  const fs::path dir = bench_dir() / folder;
  fs::create_directories(dir);
  qm::AudioBuffer<double> audio(2, 262144);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t f = 0; f < audio.frames(); ++f) audio.at(c, f) = 0.25 * std::sin(0.01 * static_cast<double>(f));
  const fs::path first = dir / "f0.wav";
  qm::model::write_audio(first, audio, 44100, "PCM_16");
  std::vector<fs::path> files{first};
  for (int i = 1; i < count; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".wav");
    fs::copy_file(first, p, fs::copy_options::overwrite_existing);
    files.push_back(p);
  }
  return files;
}

// As the bundle export does it: staged with only their write-back started,
// then synced whole and moved in by the swap (the earlier copy's removal is
// not timed, as `cp` below starts from an empty folder).
void BM_MaterialiseCopies(benchmark::State& state) {
  static const std::vector<fs::path> files = one_megabyte_files("copies", env_int("QM_BENCH_DRUM_FILES", 5000));
  const fs::path out = bench_dir() / "materialised";
  fs::create_directories(out);
  std::vector<Json> entries;
  for (const fs::path& p : files) entries.push_back(Json{{"source", p.string()}, {"target", "x"}});
  for (auto _ : state) {
    const fs::path staging = out / ".staging";
    fs::create_directories(staging);
    std::vector<qm::formats::sfz::SampleJob> jobs;
    for (std::size_t i = 0; i < files.size(); ++i) jobs.push_back({&entries[i], staging / files[i].filename()});
    qm::formats::sfz::materialise_samples(jobs, false);
    const auto backup = qm::formats::sfz::swap_directory_into_place(staging, out / "copied", out);
    state.PauseTiming();
    if (backup) fs::remove_all(*backup);
    state.ResumeTiming();
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.size()) *
                          static_cast<std::int64_t>(fs::file_size(files.front())));
}

// One file at a time, each synced before the next (materialise_sample on
// its own), for the cost the staged sync saves.
void BM_MaterialiseCopiesEachSynced(benchmark::State& state) {
  static const std::vector<fs::path> files = one_megabyte_files("copies", env_int("QM_BENCH_DRUM_FILES", 5000));
  const fs::path out = bench_dir() / "copied_each";
  fs::create_directories(out);
  for (auto _ : state) {
    for (const fs::path& p : files) {
      qm::formats::sfz::materialise_sample(Json{{"source", p.string()}, {"target", "x"}}, out / p.filename());
    }
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.size()) *
                          static_cast<std::int64_t>(fs::file_size(files.front())));
}

// `cp -r`, then, with `synced`, each copied file synced (`sync FILE...`):
// the floor for a copy that must survive a power loss, which plain `cp`
// leaves in the page cache. `time_removal`: the earlier copy's removal is
// timed too, as the bundle export removes the bundle it replaces.
void cp_tree(benchmark::State& state, const fs::path& src, const fs::path& out, bool synced,
             bool time_removal = false) {
  for (auto _ : state) {
    if (!time_removal) state.PauseTiming();
    fs::remove_all(out);
    if (!time_removal) state.ResumeTiming();
    std::string cmd = "cp -r '" + src.string() + "' '" + out.string() + "'";
    if (synced) cmd += " && find '" + out.string() + "' -exec sync {} +";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp");
  }
  fs::remove_all(out);
}

void BM_CpSameFiles(benchmark::State& state) { cp_tree(state, bench_dir() / "copies", bench_dir() / "cp_out", false); }
void BM_CpSameFilesSynced(benchmark::State& state) {
  cp_tree(state, bench_dir() / "copies", bench_dir() / "cp_out", true);
}

fs::path long_file() {
  const fs::path p = bench_dir() / "long.wav";
  if (!fs::exists(p)) {
    const std::string cmd = "sox -n -r 96000 -c 2 -b 24 '" + p.string() + "' synth " +
                            std::to_string(env_int("QM_BENCH_REVERSE_SECONDS", 600)) + " sine 220";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed");
  }
  return p;
}

void BM_ReverseLong(benchmark::State& state) {
  const fs::path src = long_file();
  for (auto _ : state) {
    qm::formats::sfz::materialise_sample(Json{{"source", src.string()}, {"target", "x"}, {"reverse", true}},
                                         bench_dir() / "long.rev.wav");
  }
  report_memory(state);
}

void BM_SoxReverseLong(benchmark::State& state) {
  const fs::path src = long_file();
  for (auto _ : state) {
    const std::string cmd = "sox '" + src.string() + "' '" + (bench_dir() / "long.sox.wav").string() + "' reverse";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox");
  }
}

Json bench_kit() {
  static const std::vector<fs::path> files = one_megabyte_files("kit", 1024);
  Json layers = Json::array();
  int n = 0;
  for (int key = 0; key < 64; ++key) {
    Json regions = Json::array();
    for (int layer = 0; layer < 4; ++layer) {
      for (int rr = 1; rr <= 4; ++rr) {
        regions.push_back(Json{{"lokey", 36 + key},
                               {"hikey", 36 + key},
                               {"lovel", 1 + layer * 32},
                               {"hivel", layer == 3 ? 127 : 32 + layer * 32},
                               {"rr", rr},
                               {"samplePath", files[static_cast<std::size_t>(n)].string()},
                               {"samplePoolItemId", "s" + std::to_string(n)}});
        ++n;
      }
    }
    layers.push_back(Json{{"name", "Drum " + std::to_string(key)}, {"regions", regions}});
  }
  return qm::formats::sfz::build_sfz_drum_kit(Json{{"kitName", "Bench Kit"}, {"layers", layers}});
}

void BM_DrumKitExport(benchmark::State& state) {
  const Json kit = bench_kit();
  const fs::path out = bench_dir() / "bundles";
  fs::create_directories(out);
  const Json report = qm::formats::sfz::validate_sfz_drum_kit(kit);
  for (auto _ : state) {
    qm::formats::sfz::export_sfz_drum_kit(kit, out.string(), qm::formats::sfz::SFZ_V1_PORTABLE, nullptr, false, true,
                                          true, true, report);
  }
  report_memory(state);
  fs::remove_all(out);
}

void BM_CpKit(benchmark::State& state) {
  bench_kit();
  cp_tree(state, bench_dir() / "kit", bench_dir() / "kit_cp", false, true);
}

void BM_CpKitSynced(benchmark::State& state) {
  bench_kit();
  cp_tree(state, bench_dir() / "kit", bench_dir() / "kit_cp", true, true);
}

void BM_ValidateOnly(benchmark::State& state) {
  const Json kit = bench_kit();
  for (auto _ : state) benchmark::DoNotOptimize(qm::formats::sfz::validate_sfz_drum_kit(kit));
}

BENCHMARK(BM_MaterialiseCopies)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_MaterialiseCopiesEachSynced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CpSameFilesSynced)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReverseLong)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SoxReverseLong)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DrumKitExport)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CpKit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CpKitSynced)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

// Not through bench_dir(): its path, made after this object, is gone by the
// time this runs, and the gigabytes of samples would stay behind.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
