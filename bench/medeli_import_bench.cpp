// Importing Medeli files: a generated voice of 500 stereo 5 s zones (about
// 440 MB of PCM) into an empty store and again into the filled one (MB/s of
// sample data and peak memory; targets: the first import <= 1.5x the time
// sox takes to write the same PCM as 500 WAV files, the repeat <= 1.5x
// sha256sum over the file, peak memory <= the largest sound + the tables +
// 64 MB), and a kit of 127 keys of 4 zones each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "../tests/formats/medeli/medeli_fixture.hpp"
#include "bench_support.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt = qm::formats::medeli::test;
using namespace qm::formats::medeli;

// Each pair is two mono waves, so the voice holds 1000 waves of 220,500 frames, or 441,000 bytes,
// each.
constexpr int PAIRS = 500;
constexpr std::int64_t FRAMES = 5 * 44100;

// The tables of `waves` one-sample waves, then each wave patched to FRAMES
// frames and the PCM streamed after them.
void write_voice(const fs::path& file) {
  mt::VoiFixture f;
  f.zones.clear();
  // One-sample waves keep the string from build_voi small; the long PCM is never in memory as a
  // whole.
  f.waves.assign(2 * PAIRS, mt::FixtureWave{{0}});
  for (int p = 0; p < PAIRS; ++p)
    for (int side = 0; side < 2; ++side) {
      mt::FixtureZone z;
      // Pair p owns waves 2p and 2p + 1, so p = 3 refers to waves 6 and 7. Its two zones share one
      // key range and differ in wave, layer and the swapped 0 and 64 of left and right.
      z.wave = static_cast<std::uint32_t>(2 * p + side);
      z.left = side ? 64 : 0;
      z.right = side ? 0 : 64;
      z.layer = static_cast<std::uint8_t>(side);
      // The remainder keeps the range within 0 to 100 for all 500 pairs: p = 250 gives {50, 0, 51,
      // 127}.
      z.keys = {static_cast<std::uint8_t>(p % 100), 0, static_cast<std::uint8_t>(p % 100 + 1), 127};
      f.zones.push_back(z);
    }
  mt::Placed at;
  std::string tables = mt::build_voi(f, &at);
  // Cuts off the fixture's own samples, so that the PCM streamed below starts exactly at pcm0,
  // from which the patched offsets count.
  tables.resize(static_cast<std::size_t>(at.pcm0));
  const std::int64_t size = 2 * FRAMES;
  for (int w = 0; w < 2 * PAIRS; ++w) {
    const std::int64_t offset = size * w;
    // Table entries are 16 bytes apart from base + 4 on, offset first, then size. Wave 3 is
    // patched at base + 52 with offset 1,323,000; the last offset, 440,559,000, still fits in 32
    // bits.
    mt::put_u32(tables, at.base + 4 + 16 * w, static_cast<std::uint32_t>(offset));
    mt::put_u32(tables, at.base + 4 + 16 * w + 4, static_cast<std::uint32_t>(size));
    // The wave's block repeats the offset at +8, +12 and +16; it has to agree with the table
    // entry.
    for (int k = 0; k < 3; ++k) mt::put_u32(tables, at.blocks[w] + 8 + 4 * k, static_cast<std::uint32_t>(offset));
  }
  std::ofstream out(file, std::ios::binary);
  out.write(tables.data(), static_cast<std::streamsize>(tables.size()));
  std::vector<std::int16_t> block(static_cast<std::size_t>(FRAMES));
  for (int w = 0; w < 2 * PAIRS; ++w) {
    // The step w + 3 differs for each wave and stays below 0x4000, so the waves already differ at
    // frame 1 and no two hold the same audio.
    for (std::int64_t i = 0; i < FRAMES; ++i)
      block[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((i * (w + 3)) & 0x3FFF);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

double seconds_of(const std::string& command) {
  const auto t = std::chrono::steady_clock::now();
  // A failing command yields -1, which then shows up as a negative time in the counter.
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_ImportVoiceOf500StereoZones(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm_medeli_import_bench_");
  const fs::path voi = dir.dir / "big.voi";
  write_voice(voi);
  for (auto _ : state) {
    const auto first = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_voi(voi, dir.dir / "store"));
    state.counters["first_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const auto again = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_voi(voi, dir.dir / "store"));
    state.counters["again_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
  }
  state.counters["sha256sum_s"] = seconds_of("sha256sum '" + voi.string() + "' > /dev/null");
  fs::create_directories(dir.dir / "sox");
  state.counters["sox_500_wavs_s"] = seconds_of("for i in $(seq 1 500); do sox -r 44100 -n -b 16 -c 2 '" +
                                                (dir.dir / "sox").string() + "/'$i.wav synth 5 sine 440; done");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * PAIRS * FRAMES);
  qm::bench::report_memory(state);
}
// One iteration only: a second would find the store already filled, and first_s would no longer
// time an import into an empty one.
BENCHMARK(BM_ImportVoiceOf500StereoZones)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ImportKitOf127Keys(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm_medeli_kit_bench_");
  mt::KitFixture f;
  f.keys.clear();
  f.waves.clear();
  for (int k = 1; k <= 127; ++k) {
    mt::KitKey key{static_cast<std::uint8_t>(k), {}, 0};
    for (int z = 0; z < 4; ++z) {
      mt::FixtureZone zone;
      // The index is taken before the wave is pushed at the end of the loop body, so it names that
      // very wave: 0 for the first zone, 507 for the last.
      zone.wave = static_cast<std::uint32_t>(f.waves.size());
      zone.layer = static_cast<std::uint8_t>(z);
      // The second and fourth values split 0 to 127 into four bands without gap or overlap: 0-31,
      // 32-63, 64-95 and 96-127.
      zone.keys = {0, static_cast<std::uint8_t>(32 * z), 127, static_cast<std::uint8_t>(32 * z + 31)};
      key.zones.push_back(zone);
      std::vector<std::int16_t> pcm(22050);
      for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>((i * (f.waves.size() + 1)) & 0x3FFF);
      f.waves.push_back(mt::FixtureWave{pcm});
    }
    f.keys.push_back(key);
  }
  // The temporary stream is closed at the end of this statement, so the whole kit is in the file
  // before read_kit opens it.
  std::ofstream(dir.dir / "kit.kit", std::ios::binary) << mt::build_kit(f);
  for (auto _ : state) benchmark::DoNotOptimize(read_kit(dir.dir / "kit.kit", dir.dir / "store"));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ImportKitOf127Keys)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
