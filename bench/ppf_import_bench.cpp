// read_ppf_all of a generated pack of 50 voices that share 500 stereo 5 s
// pairs (about 441 MB of samples), in MB/s of sample data with peak memory;
// its steps timed apart (reading, hashing, parsing, WAV extraction, and the
// rest: layers, normalisation, probing and releasing the pack); against
// read_sf2 importing the same samples from a bank written by write_sf2 into
// an empty private folder (target at most 1.5x).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/background_release.hpp"
#include "common/hash.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "formats/ppf/ppf_notes.hpp"
#include "formats/ppf/ppf_voice_reader.hpp"
#include "formats/sf2/sf2_reader.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;
using qm::Json;

constexpr int VOICES = 50, PAIRS = 500;
constexpr std::size_t FRAMES = 5 * 44100;

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_ppf_import_bench_");
  return dir;
}

fs::path fresh_data_root(int run) {
  const fs::path data = scratch().dir / ("data" + std::to_string(run));
  ::setenv("QUILLMERE_USER_DATA", data.c_str(), 1);
  return data;
}

const fs::path& pack_path() {
  static const fs::path path = [] {
    ppf::PackContents contents;
    contents.guid = "bench";
    contents.title = "Bench";
    std::vector<std::string> keybanks;
    std::vector<std::int16_t> pcm(FRAMES);
    for (int k = 0; k < 2 * PAIRS; ++k) {
      for (std::size_t f = 0; f < FRAMES; ++f)
        pcm[f] = static_cast<std::int16_t>(9000 * std::sin(0.0007 * (k + 1) * static_cast<double>(f)));
      contents.waves.push_back(ppf::wave_entry("w" + std::to_string(k), ppf::build_ytwv(pcm, 44100)));
    }
    // Distinct zones: 100 keys by 5 velocity layers.
    for (int k = 0; k < PAIRS; ++k) {
      const std::string note = ppf::midi_to_note_name(10 + k % 100);
      const int lo = 1 + (k / 100) * 25;
      keybanks.push_back("<keybank><noteLimitLo>" + note + "</noteLimitLo><noteLimitHi>" + note +
                         "</noteLimitHi>"
                         "<velocityLimitLo>" +
                         std::to_string(lo) + "</velocityLimitLo><velocityLimitHi>" + std::to_string(lo + 24) +
                         "</velocityLimitHi>"
                         "<sample position=\"LEFT\"><waveFile>" +
                         contents.waves[2 * k].euid +
                         "</waveFile></sample>"
                         "<sample position=\"RIGHT\"><waveFile>" +
                         contents.waves[2 * k + 1].euid + "</waveFile></sample></keybank>");
    }
    for (int v = 0; v < VOICES; ++v) {
      // Each voice plays its tenth of the pairs; together they play all.
      std::string xml = "<uvf><voiceType>UNIVERSAL</voiceType><voiceName>Voice " + std::to_string(v) +
                        "</voiceName><waveform>";
      for (int k = v; k < PAIRS; k += VOICES) xml += keybanks[static_cast<std::size_t>(k)];
      contents.voices.push_back(
          {"v" + std::to_string(v), "Voice " + std::to_string(v), "T010", xml + "</waveform></uvf>"});
    }
    const fs::path p = scratch().dir / "pack.ppf";
    ppf::write_pack(p, contents);
    return p;
  }();
  return path;
}

double megabytes() { return 2.0 * PAIRS * FRAMES * 2 / 1e6; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const fs::path& sf2_bank();

// Each round also runs read_sf2 on the bank of the same samples, before or
// after the import in turn: "ratio_to_sf2" is the median of the rounds'
// ratios, measured side by side on the same machine state.
void BM_ReadPpfAll(benchmark::State& state) {
  const fs::path& pack = pack_path();
  const fs::path& bank = sf2_bank();
  std::vector<double> ratios, sf2_times;
  bool ppf_first = true;
  int run = 0;
  double reading = 0, hashing = 0, parsing = 0, extraction = 0, total = 0;
  double import_peak = -1;
  for (auto _ : state) {
    const fs::path data = fresh_data_root(run++);
    double t_ppf = 0, t_sf2 = 0;
    qm::bench::in_turn(
        ppf_first,
        [&] {
          // The import's own memory: the first round's peak over what was
          // resident when it began.
          double resident = 0;
          if (import_peak < 0) {
            qm::bench::reset_peak_memory();
            resident = qm::bench::resident_mib();
          }
          const auto start = std::chrono::steady_clock::now();
          const Json project = ppf::read_ppf_all(pack, scratch().dir / "unused");
          t_ppf = seconds_since(start);
          if (import_peak < 0) import_peak = qm::bench::peak_memory_mib() - resident;
          benchmark::DoNotOptimize(project);
          // Untimed, as the other side removes its folder: files left behind
          // would be written back to the disk while a later side is timed.
          // Likewise the pack's memory, which the import hands back on a
          // background thread, is gone before the other side starts.
          qm::wait_for_background_releases();
          fs::remove_all(data);
        },
        [&] {
          const fs::path out = scratch().dir / ("sf2_side_" + std::to_string(run));
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(qm::formats::sf2::read_sf2(bank, out));
          t_sf2 = seconds_since(start);
          fs::remove_all(out);
        });
    ppf_first = !ppf_first;
    state.SetIterationTime(t_ppf);
    total += t_ppf;
    ratios.push_back(t_ppf / t_sf2);
    sf2_times.push_back(t_sf2);
    // The steps apart, untimed by the benchmark itself.
    state.PauseTiming();
    const fs::path split_data = fresh_data_root(run++);
    auto t0 = std::chrono::steady_clock::now();
    // Held shared, as the import holds them: the parse takes no copy.
    const auto bytes = std::make_shared<const std::string>(ppf::read_pack_file(pack));
    reading += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::string digest = qm::sha256_hex(*bytes);
    hashing += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const auto parsed = ppf::parse_ppf(bytes);
    parsing += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::set<std::string> claimed;
    const fs::path raw = scratch().dir / ("raw" + std::to_string(run));
    {
      // As the import does it: the voices read in turn, their files written
      // unsynced in one batch.
      const ppf::_UnsyncedWavWrites unsynced;
      ppf::_DeferredWavWrites deferred;
      for (int v = 0; v < VOICES; ++v) (void)ppf::read_ppf(pack, raw, {v, &parsed, &claimed});
      (void)deferred.write_all();
    }
    extraction += seconds_since(t0);
    fs::remove_all(raw);
    fs::remove_all(split_data);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["read_s"] = reading / n;
  state.counters["hash_s"] = hashing / n;
  state.counters["parse_s"] = parsing / n;
  state.counters["extract_s"] = extraction / n;
  // read_ppf_all hashes behind the read, on another thread: the rest
  // (layers, normalisation, probing and releasing the pack) is what the
  // longer of the two, the parse and the extraction leave of the total.
  state.counters["rest_s"] = (total - std::max(reading, hashing) - parsing - extraction) / n;
  state.counters["import_peak_MiB"] = import_peak;
  state.counters["sf2_s"] = qm::bench::percentile(sf2_times, 0.5);
  state.counters["ratio_to_sf2"] = qm::bench::percentile(ratios, 0.5);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ReadPpfAll)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();

const fs::path& sf2_bank() {
  static const fs::path bank = [] {
    fresh_data_root(1000);
    Json regions = Json::array();
    const Json project = ppf::read_ppf_all(pack_path(), scratch().dir / "unused");
    for (const auto& inst : project["instruments"])
      for (const auto& layer : inst["layers"])
        for (const auto& region : layer["regions"]) regions.push_back(region);
    const fs::path p = scratch().dir / "same.sf2";
    qm::formats::sf2::Sf2WriteOptions options;
    options.project_name = "Bench";
    if (!qm::formats::sf2::write_sf2(p, regions, options))
      std::fprintf(stderr, "write_sf2 failed: %s\n", qm::formats::sf2::get_last_sf2_write_error().c_str());
    return p;
  }();
  return bank;
}

void BM_ReadSf2SameSamples(benchmark::State& state) {
  const fs::path& bank = sf2_bank();
  int run = 0;
  for (auto _ : state) {
    const fs::path out = scratch().dir / ("sf2_" + std::to_string(run++));
    const auto read = qm::formats::sf2::read_sf2(bank, out);
    if (!read) {
      state.SkipWithError("the bank did not read back");
      break;
    }
    state.counters["regions"] = static_cast<double>((*read)["regions"].size());
    benchmark::DoNotOptimize(read);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["MB_per_s"] = benchmark::Counter(megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadSf2SameSamples)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
