// Parsing Medeli files: a voice of 65535 zones from memory (MB/s of table
// bytes), a 400 MB voice of four zones through a FileSource (time and peak
// memory, both independent of the PCM size: target peak <= the tables +
// 16 MB above the program's base) and a kit of 127 keys.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../tests/formats/medeli/medeli_fixture.hpp"
#include "bench_support.hpp"
#include "formats/medeli/kit_parser.hpp"
#include "formats/medeli/voi_parser.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt = qm::formats::medeli::test;
using namespace qm::formats::medeli;

void BM_ParseVoiOf65535Zones(benchmark::State& state) {
  mt::VoiFixture f;
  f.zones.assign(65535, mt::FixtureZone{});
  mt::Placed at;
  const std::string bytes = mt::build_voi(f, &at);
  for (auto _ : state) benchmark::DoNotOptimize(parse_voi(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * at.pcm0);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ParseVoiOf65535Zones)->Unit(benchmark::kMillisecond);

// The tables of a four-zone voice, then a sparse PCM area of `pcm` bytes.
fs::path big_voice(const fs::path& dir, std::int64_t pcm) {
  mt::VoiFixture f;
  f.zones.assign(4, mt::FixtureZone{});
  f.waves.assign(4, mt::FixtureWave{{0, 0}});
  for (std::uint32_t i = 0; i < 4; ++i) f.zones[i].wave = i;
  mt::Placed at;
  std::string bytes = mt::build_voi(f, &at);
  bytes.resize(static_cast<std::size_t>(at.pcm0));
  const std::int64_t each = pcm / 4;
  for (int w = 0; w < 4; ++w) {
    mt::put_u32(bytes, at.base + 4 + 16 * w, static_cast<std::uint32_t>(each * w));
    mt::put_u32(bytes, at.base + 4 + 16 * w + 4, static_cast<std::uint32_t>(each));
    mt::put_u32(bytes, at.blocks[w] + 8, static_cast<std::uint32_t>(each * w));
    mt::put_u32(bytes, at.blocks[w] + 12, static_cast<std::uint32_t>(each * w));
    mt::put_u32(bytes, at.blocks[w] + 16, static_cast<std::uint32_t>(each * w));
  }
  const fs::path file = dir / "big.voi";
  std::ofstream(file, std::ios::binary) << bytes;
  fs::resize_file(file, static_cast<std::uintmax_t>(at.pcm0 + 4 * each));
  return file;
}

void BM_ParseVoiOf400MBThroughAFile(benchmark::State& state) {
  qm::bench::ScratchDir dir("qm_medeli_parse_bench_");
  const fs::path file = big_voice(dir.dir, 400LL << 20);
  for (auto _ : state) {
    FileSource source(file);
    benchmark::DoNotOptimize(parse_voi(source));
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ParseVoiOf400MBThroughAFile)->Unit(benchmark::kMicrosecond);

void BM_ParseKitOf127Keys(benchmark::State& state) {
  mt::KitFixture f;
  f.keys.clear();
  for (int k = 1; k <= 127; ++k) f.keys.push_back(mt::KitKey{static_cast<std::uint8_t>(k), {mt::FixtureZone{}}, 0});
  mt::KitPlaced at;
  const std::string bytes = mt::build_kit(f, &at);
  for (auto _ : state) benchmark::DoNotOptimize(parse_kit(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * at.pcm0);
}
BENCHMARK(BM_ParseKitOf127Keys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
