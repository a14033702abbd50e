// A monolith of 500 stereo 16-bit 5 s WAV payloads (about 441 MB): naming
// its private folder (one SHA-256 pass) and extracting every payload into
// an empty folder, then again into the filled one (all reused), against
// `sha256sum` of the file plus `cp` of the same payload files (target: at
// most 1.5x for the first run) and `sha256sum` alone (target: reuse at most
// 1.2x). And sample-name hints plus family names of 100 000 names.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "../tests/formats/kontakt/nki_fixture.hpp"
#include "bench_support.hpp"
#include "formats/kontakt/nki_monolith_extract.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "formats/kontakt/nki_name_hints.hpp"

namespace {

namespace fs = std::filesystem;
namespace nki = qm::formats::kontakt::fixture;
using namespace qm::formats::kontakt;

// Together these fix the audio volume: 500 * 220500 frames * 4 bytes = 441 MB.
constexpr int PAYLOADS = 500;
constexpr std::uint32_t FRAMES = 5 * 44100;

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_kontakt_monolith_bench_");
  return dir;
}

// The audio is one repeated byte, which is cheap to build. The cast to char wraps, so payloads 0
// and 256 have equal contents and differ only in name.
std::string wav_payload(int n) {
  const std::uint32_t bytes = FRAMES * 4;
  std::string out = "RIFF" + nki::le32(36 + bytes) + "WAVEfmt " + nki::le32(16);
  // Lengths are given because the fields contain NUL bytes: PCM and two channels, then 4 bytes per
  // frame and 16 bits. Bytes per second are 44100 * 4 = 176400.
  out += std::string("\x01\x00\x02\x00", 4) + nki::le32(44100) + nki::le32(44100 * 4) +
         std::string("\x04\x00\x10\x00", 4);
  out += "data" + nki::le32(bytes);
  out.resize(out.size() + bytes, static_cast<char>(n));
  return out;
}

// One instrument in three forms: bytes is what the extractor reads from memory, file is the same
// content on disk for sha256sum, and src holds the loose payloads for cp.
struct Monolith {
  std::string bytes;
  fs::path file;
  fs::path src;
};

// Built on the first call, which the benchmarks make before their timed loop. It also points the
// user-data folder into the scratch folder, so it has to run before any extraction.
const Monolith& monolith() {
  static const Monolith m = [] {
    Monolith out;
    out.src = scratch().dir / "src";
    std::vector<nki::MonoEntry> entries;
    for (int i = 0; i < PAYLOADS; ++i) {
      const std::string name = "Piano_" + std::to_string(i) + ".wav";
      entries.push_back({name, wav_payload(i), std::nullopt, std::nullopt});
      std::ofstream(out.src / name, std::ios::binary) << entries.back().payload;
    }
    out.bytes = nki::monolith(entries);
    out.file = scratch().dir / "Piano.nki";
    std::ofstream(out.file, std::ios::binary) << out.bytes;
    ::setenv("QUILLMERE_USER_DATA", (scratch().dir / "appdata").c_str(), 1);
    return out;
  }();
  return m;
}

// Returns -1 when the command exits non-zero, which shows up as a negative counter and not as a
// very short time.
double seconds_of(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The full path that both extraction benchmarks time: hash the bytes to name the folder, parse the
// table of contents, then extract. The folder depends on the content, so repeated calls with the
// same monolith meet in the same place.
void extract_once(const Monolith& m) {
  const auto folder = mono_extract_dir(m.bytes);
  const qm::Json out = extract_monolith_samples(m.bytes, read_monolith_toc(m.bytes), *folder);
  benchmark::DoNotOptimize(out);
}

void BM_MonolithExtractFirst(benchmark::State& state) {
  const Monolith& m = monolith();
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the second and third iterations would find the payloads of the first and
    // measure reuse. The pause keeps the deletion out of the time.
    fs::remove_all(scratch().dir / "appdata");
    state.ResumeTiming();
    extract_once(m);
  }
  // The rate is over the whole container, tables included, because the hash pass reads all of it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes.size()));
  const fs::path dst = scratch().dir / "cp-dst";
  // cp needs an existing target folder; clearing it first makes cp create every file anew.
  fs::remove_all(dst);
  fs::create_directories(dst);
  state.counters["sha256sum_plus_cp_s"] = seconds_of("sha256sum '" + m.file.string() + "' >/dev/null && cp '" +
                                                     m.src.string() + "'/* '" + dst.string() + "'/");
  fs::remove_all(dst);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_MonolithExtractFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MonolithExtractReuse(benchmark::State& state) {
  const Monolith& m = monolith();
  // An untimed run fills the folder, so every timed one finds its payloads there, whichever
  // benchmarks ran before.
  extract_once(m);
  for (auto _ : state) extract_once(m);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes.size()));
  // Only the hash serves as baseline here, as reuse still has to read all the bytes to name the
  // folder but has no payloads to write.
  state.counters["sha256sum_s"] = seconds_of("sha256sum '" + m.file.string() + "' >/dev/null");
  qm::bench::report_memory(state);
}
BENCHMARK(BM_MonolithExtractReuse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NameHintsAndFamilies(benchmark::State& state) {
  std::vector<std::string> names;
  const char* bases[] = {"Piano C37F0000_2.wav", "Strings_A#24000FF.wav", "Cello ff C2.wav", "Pad_mf_03.wav",
                         "Bass pp3 C1 ff.wav"};
  // The running number makes each name distinct, while the five endings take turns. The modulus
  // must equal the number of entries in bases.
  for (int i = 0; i < 100000; ++i) names.push_back(std::to_string(i) + " " + bases[i % 5]);
  for (auto _ : state) {
    for (const std::string& name : names) {
      benchmark::DoNotOptimize(mono_name_hints(name));
      benchmark::DoNotOptimize(mono_group_name(name));
    }
  }
  // An item is one name, so the time per item covers both the hint and the family lookup.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_NameHintsAndFamilies)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
