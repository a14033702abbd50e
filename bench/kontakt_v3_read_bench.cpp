// A Kontakt v3 instrument whose program XML inflates to 64 MiB: finding and
// inflating the stream, then reading its 10 000 zones over 100 WAV files
// beside it (target: peak memory under 3x the XML's size). And the chunk
// scan of a 100 MB patch in MB/s. Peak memory is the process's maximum
// resident size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "../tests/formats/kontakt/nki_fixture.hpp"
#include "bench_support.hpp"
#include "formats/kontakt/kontakt_chunks.hpp"
#include "formats/kontakt/kontakt_v3.hpp"

namespace {

namespace fs = std::filesystem;
namespace nki = qm::formats::kontakt::fixture;
using namespace qm::formats::kontakt;

const qm::bench::ScratchDir& scratch() {
  static const qm::bench::ScratchDir dir("qm_kontakt_v3_read_bench_");
  return dir;
}

// A 16-bit mono WAV of 4 410 frames.
void write_wav(const fs::path& path) {
  const std::uint32_t frames = 4410, bytes = frames * 2;
  std::string out = "RIFF" + nki::le32(36 + bytes) + "WAVEfmt " + nki::le32(16);
  out += std::string("\x01\x00\x01\x00", 4) + nki::le32(44100) + nki::le32(88200) + std::string("\x02\x00\x10\x00", 4);
  out += "data" + nki::le32(bytes) + std::string(bytes, '\0');
  std::ofstream(path, std::ios::binary) << out;
}

struct Instrument {
  std::string path;
  std::string bytes;
};

const Instrument& instrument() {
  static const Instrument inst = [] {
    const fs::path folder = scratch().dir / "Inst";
    fs::create_directories(folder / "Samples");
    for (int i = 0; i < 100; ++i) write_wav(folder / "Samples" / ("S" + std::to_string(i) + ".wav"));
    std::vector<nki::Zone> zones;
    for (int i = 0; i < 10000; ++i) {
      nki::Zone z;
      z.low_key = i % 128;
      z.high_key = i % 128;
      z.root_key = i % 128;
      z.file_ex2 = nki::file_ex2("Samples", "S" + std::to_string(i % 100) + ".wav");
      z.levels = "<V name=\"zoneVolume\" value=\"0.8\"/><V name=\"zoneTune\" value=\"1.01\"/>";
      zones.push_back(z);
    }
    std::string xml = nki::program_xml("Bench", zones);
    // Filler inside the container up to the 64 MiB limit.
    const std::string close = "</K2_Container>\n";
    xml.resize(xml.size() - close.size());
    xml += "<!--" + std::string(V3_XML_MAX_BYTES - xml.size() - close.size() - 7, ' ') + "-->" + close;
    xml.resize(V3_XML_MAX_BYTES, '\n');
    Instrument out;
    out.path = (folder / "Inst.nki").string();
    out.bytes = nki::v3_file(nki::zlib_stream(xml, 6));
    std::ofstream(out.path, std::ios::binary) << out.bytes;
    return out;
  }();
  return inst;
}

void BM_V3FindInflateRead(benchmark::State& state) {
  const Instrument& inst = instrument();
  std::size_t regions = 0;
  for (auto _ : state) {
    auto xml = find_kontakt_v3_xml(inst.bytes);
    if (!xml) {
      state.SkipWithError("no XML found");
      return;
    }
    auto result = read_kontakt_v3(*xml, inst.path, "Bench");
    regions = result ? (*result)["regions"].size() : 0;
  }
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["xml_MiB"] = static_cast<double>(V3_XML_MAX_BYTES) / (1 << 20);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_V3FindInflateRead)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChunkScan(benchmark::State& state) {
  std::string data(100'000'000, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  // A frame every 64 KiB among random bytes.
  for (std::size_t at = 0; at + 64 < data.size(); at += 65536) data.replace(at, 40, nki::dsin(1, std::string(28, 'z')));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_kontakt_chunks(data));
    benchmark::DoNotOptimize(parse_zones_from_chunks(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  qm::bench::report_memory(state);
}
BENCHMARK(BM_ChunkScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
