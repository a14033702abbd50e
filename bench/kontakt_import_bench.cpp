// The Kontakt entry end to end: a monolith of 500 stereo 16-bit 5 s samples
// named with notes (first import into an empty store and re-import), in MB/s
// of sample data and peak memory against `sha256sum` plus `cp` of the same
// bytes (target: first import at most 1.5x); a v3 instrument of 500 zones
// over WAV files beside it; and 100 rootless samples through pitch
// detection (seconds per sample).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "../tests/formats/kontakt/nki_fixture.hpp"
#include "bench_support.hpp"
#include "formats/kontakt/nki_importer.hpp"

namespace {

namespace fs = std::filesystem;
namespace nki = qm::formats::kontakt::fixture;
using namespace qm::formats::kontakt;

// A function-local static, so the folder is made on the first call and the same one serves the
// set-up and the benchmarks until the process exits.
const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_kontakt_import_bench_");
  return dir;
}

// A 16-bit sine WAV: `channels` channels of `frames` frames at `hz`.
std::string sine_wav(double hz, std::uint32_t frames, int channels) {
  // The data size feeds both length fields: the RIFF size is this plus the 36 header bytes that
  // follow it. Five stereo seconds give 220500 * 2 * 2 = 882000 bytes, so a file of 882044.
  const std::uint32_t bytes = frames * 2 * static_cast<std::uint32_t>(channels);
  std::string out = "RIFF" + nki::le32(36 + bytes) + "WAVEfmt " + nki::le32(16);
  // The explicit lengths matter: these literals hold NUL bytes, and a std::string built from the
  // bare pointer would stop at the first one. The fields are PCM, channel count, rate, bytes per
  // second, bytes per frame and 16 bits.
  out += std::string("\x01\x00", 2) + std::string(1, static_cast<char>(channels)) + std::string(1, '\0') +
         nki::le32(44100) + nki::le32(44100 * 2 * static_cast<std::uint32_t>(channels)) +
         std::string(1, static_cast<char>(2 * channels)) + std::string("\x00\x10\x00", 3);
  out += "data" + nki::le32(bytes);
  out.reserve(out.size() + bytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * hz * f / 44100.0));
    // Each channel gets the same value, low byte first as WAV requires, so a stereo file is the
    // mono tone doubled.
    for (int c = 0; c < channels; ++c) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  return out;
}

const char* NOTES[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

struct Files {
  fs::path monolith, src, v3, rootless;
  std::uint64_t sample_bytes = 0;
};

// Builds all three instruments once, on the first call. Benchmarks call it before their loop,
// which keeps the set-up out of the timing. The user-data variable is set here too, so files()
// must run before the first import for the store to land in the scratch folder.
const Files& files() {
  static const Files f = [] {
    Files out;
    ::setenv("QUILLMERE_USER_DATA", (scratch().dir / "appdata").c_str(), 1);
    out.src = scratch().dir / "src";
    std::vector<nki::MonoEntry> entries;
    for (int i = 0; i < 500; ++i) {
      // Keys run from 36 to 83 and then repeat, while i / 48 in the name goes up by one, so names
      // stay unique. For i = 50, midi is 38 and the name is "Piano1 D1.wav".
      const int midi = 36 + i % 48;
      // Kontakt's convention (C3 is 60): the name ends in the note.
      const std::string name = "Piano" + std::to_string(i / 48) + " " + std::string(NOTES[midi % 12]) +
                               std::to_string(midi / 12 - 2) + ".wav";
      // The tone's pitch agrees with the note in the name: midi 36 gives 440 * 2^(-33/12), about
      // 65.4 Hz.
      entries.push_back(
          {name, sine_wav(440.0 * std::pow(2.0, (midi - 69) / 12.0), 5 * 44100, 2), std::nullopt, std::nullopt});
      // The same payload also goes out as a loose file, which gives cp the same sample bytes to
      // copy as the monolith holds.
      std::ofstream(out.src / name, std::ios::binary) << entries.back().payload;
      out.sample_bytes += entries.back().payload.size();
    }
    out.monolith = scratch().dir / "mono" / "Piano.nki";
    fs::create_directories(out.monolith.parent_path());
    std::ofstream(out.monolith, std::ios::binary) << nki::monolith(entries);

    const fs::path v3dir = scratch().dir / "v3";
    fs::create_directories(v3dir / "Samples");
    std::vector<nki::Zone> zones;
    for (int i = 0; i < 500; ++i) {
      const std::string name = "Z" + std::to_string(i) + ".wav";
      std::ofstream(v3dir / "Samples" / name, std::ios::binary) << sine_wav(220.0, 4410, 1);
      nki::Zone z;
      // One-key zones that wrap after key 127, so 500 zones put three or four on each key. Their
      // WAVs last only 0.1 s, which keeps audio volume small next to the per-zone work.
      z.low_key = z.high_key = z.root_key = i % 128;
      z.file_ex2 = nki::file_ex2("Samples", name);
      zones.push_back(z);
    }
    out.v3 = v3dir / "Keys.nki";
    std::ofstream(out.v3, std::ios::binary) << nki::v3_file(nki::zlib_stream(nki::program_xml("Keys", zones)));

    std::vector<nki::MonoEntry> rootless;
    for (int i = 0; i < 100; ++i) {
      // Neither the name nor the entry gives a note. The tones step through twelve pitches from
      // 27.5 Hz (i % 12 = 0) to 330 Hz (i % 12 = 11), one second each.
      rootless.push_back({"Hit" + std::to_string(i) + ".wav", sine_wav(110.0 * (1 + i % 12) / 4.0, 44100, 1),
                          std::nullopt, std::nullopt});
    }
    out.rootless = scratch().dir / "rootless" / "Hits.nki";
    fs::create_directories(out.rootless.parent_path());
    std::ofstream(out.rootless, std::ios::binary) << nki::monolith(rootless);
    return out;
  }();
  return f;
}

// Wall time of a shell command, including the shell's own start. A non-zero exit gives -1, so a
// negative counter in the report means the command failed.
double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Aborts the whole run on a failed read or an empty region list, so a quick failure can't pass for
// a fast import.
void import(const fs::path& path) {
  const auto result = read_nki(path.string(), path.parent_path().string());
  if (!result || (*result)["regions"].empty()) std::abort();
}

void BM_MonolithImportFirst(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    state.PauseTiming();
    // Emptying the user-data folder makes each iteration a first import. It is done with the clock
    // paused because deleting hundreds of megabytes would distort the result.
    fs::remove_all(scratch().dir / "appdata");
    state.ResumeTiming();
    import(f.monolith);
  }
  // Counts the WAV payloads, headers included, and not the monolith's own tables: 500 * 882044
  // bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sample_bytes));
  const fs::path dst = scratch().dir / "cp-dst";
  fs::create_directories(dst);
  state.counters["sha256sum_plus_cp_s"] = seconds_of("sha256sum '" + f.monolith.string() + "' >/dev/null && cp '" +
                                                     f.src.string() + "'/* '" + dst.string() + "'/");
  fs::remove_all(dst);
  qm::bench::report_memory(state);
}
// Real time makes the rate include waits for the disk, which CPU time would leave out.
BENCHMARK(BM_MonolithImportFirst)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MonolithReimport(benchmark::State& state) {
  const Files& f = files();
  import(f.monolith);
  // The untimed import above fills the store first, so this measures re-import even when a filter
  // runs this benchmark alone.
  for (auto _ : state) import(f.monolith);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sample_bytes));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_MonolithReimport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_V3Import500Zones(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) import(f.v3);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_V3Import500Zones)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RootlessPitchDetection100(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) import(f.rootless);
  // The rate flag yields samples per second and kInvert turns it round: 100 samples in 20 s are
  // reported as 0.2.
  state.counters["s_per_sample"] =
      benchmark::Counter(100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// A single iteration, since nothing clears the user-data folder between iterations here; a second
// pass would import a file already seen.
BENCHMARK(BM_RootlessPitchDetection100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
