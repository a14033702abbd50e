// The PPF container: parse_ppf of a generated pack of about 1 GB (1,000
// stereo pairs of 5.7 s, 16-bit, 44.1 kHz), file read included, against
// sha1sum over the same wave payloads (the SHA-1 floor; target at most
// 1.3x), with peak memory (target at most 1.2x the file size); and
// build_ytwv plus pack assembly of 500 stereo 5 s samples. The pack is
// written piece by piece, so generating it never holds it in memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_support.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;

// Each pair is two mono waves, so the sample data comes to 2 x 1000 x 251370 frames x 2 bytes,
// about 1005 MB.
constexpr int PAIRS = 1000;
constexpr std::size_t FRAMES = 251370;  // 5.7 s at 44.1 kHz

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_ppf_container_bench_");
  return dir;
}

// Seeds differ in frequency, so each wave has its own content. The + 1 keeps seed 0 from being
// silent, and the highest seed used, 1999, steps 1.4 radians a frame, still below pi, so nothing
// aliases.
std::vector<std::int16_t> tone(int seed, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t f = 0; f < frames; ++f)
    pcm[f] = static_cast<std::int16_t>(9000 * std::sin(0.0007 * (seed + 1) * static_cast<double>(f)));
  return pcm;
}

// Sizes are in units of 1e6 bytes: wave_mb counts the wave payloads alone, file_mb the whole pack
// with its chunk headers and padding.
struct Generated {
  fs::path pack, payloads;
  double wave_mb = 0, file_mb = 0;
};

const Generated& generated() {
  // Runs once, on the first call; both callers ask for it before their timed loops, so generation
  // is never measured.
  static const Generated g = [] {
    Generated out{scratch().dir / "big.ppf", scratch().dir / "payloads.bin"};
    std::ofstream pack(out.pack, std::ios::binary), raw(out.payloads, std::ios::binary);
    // Pads each top-level chunk with zeros to a multiple of 4: 10 bytes get 2 more, and the outer
    // % 4 gives 12 bytes none instead of 4.
    auto put = [&](const std::string& chunk) {
      pack << chunk;
      pack << std::string((4 - chunk.size() % 4) % 4, '\0');
    };
    put(ppf::_chunk("XPFH", ""));
    put(ppf::_chunk("EUID", "{bench}"));
    put(ppf::_chunk("ETIT", "Bench"));
    put(ppf::_chunk("BLOB", ppf::_concat({ppf::_chunk("EEXT", "uvf"), ppf::_chunk("FBIN", "<voice/>")})));
    for (int k = 0; k < 2 * PAIRS; ++k) {
      const std::string wave = ppf::build_ytwv(tone(k, FRAMES), 44100);
      // Bare wave bytes, without entry or padding, so that sha1sum hashes nothing but payload.
      raw << wave;
      out.wave_mb += static_cast<double>(wave.size()) / 1e6;
      put(ppf::_chunk("BLOB", ppf::wave_entry("w" + std::to_string(k), wave).entry));
    }
    // file_size would miss bytes still in the stream's buffer. The payload stream needs no such
    // call: it is flushed when the lambda returns, before anything reads it.
    pack.close();
    out.file_mb = static_cast<double>(fs::file_size(out.pack)) / 1e6;
    return out;
  }();
  return g;
}

void BM_ParsePpf(benchmark::State& state) {
  const Generated& g = generated();
  for (auto _ : state) {
    const auto pack = ppf::parse_ppf(ppf::read_pack_file(g.pack));
    if (pack.waves.size() != 2 * PAIRS || !pack.sha1_mismatches.empty()) state.SkipWithError("pack read wrongly");
    benchmark::DoNotOptimize(pack);
  }
  state.counters["MB_per_s"] = benchmark::Counter(g.file_mb, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = g.file_mb;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ParsePpf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The hashing happens in a child process, whose start is included; wall time is used because the
// parent's CPU time would not show that work.
void BM_Sha1sumFloor(benchmark::State& state) {
  const Generated& g = generated();
  for (auto _ : state) {
    if (std::system(("sha1sum '" + g.payloads.string() + "' > /dev/null").c_str()) != 0)
      state.SkipWithError("sha1sum failed");
  }
  state.counters["MB_per_s"] = benchmark::Counter(g.wave_mb, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Sha1sumFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BuildAndAssemble(benchmark::State& state) {
  constexpr int SAMPLES = 500;
  constexpr std::size_t frames = 5 * 44100;
  std::vector<std::vector<std::int16_t>> channels;
  // Synthesised ahead of the loop, so only building the waves and writing the pack are timed.
  for (int k = 0; k < 2 * SAMPLES; ++k) channels.push_back(tone(k, frames));
  // Channels x samples x frames x 2 bytes: 441 MB.
  const double mb = 2.0 * SAMPLES * frames * 2 / 1e6;
  for (auto _ : state) {
    ppf::PackContents contents;
    contents.guid = "bench";
    contents.title = "Bench";
    contents.voices.push_back({"voice", "Voice", "T010", "<voice/>"});
    for (std::size_t k = 0; k < channels.size(); ++k)
      contents.waves.push_back(ppf::wave_entry("w" + std::to_string(k), ppf::build_ytwv(channels[k], 44100)));
    benchmark::DoNotOptimize(ppf::write_pack(scratch().dir / "assembled.ppf", contents));
  }
  state.counters["MB_per_s"] = benchmark::Counter(mb, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildAndAssemble)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
