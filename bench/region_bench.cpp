// Export planning (classification and the note-on plan) over 20,000 regions,
// and a 10 s span cut from a small and from a 2 GB source: the cut reads only
// the span, so its time must not grow with the source.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/export_plan.hpp"
#include "model/span_writer.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

// Builds synthetic regions and silent WAV files, then times export planning on the regions and
// span cutting on the files. Inputs are made before each timed loop, so only the model calls are
// measured. The planning benchmarks take the region count as their argument, while the cutting one
// takes the source's data size and cuts the same length from each, which makes its two results
// directly comparable.
std::vector<Json> make_regions(std::size_t count) {
  std::vector<Json> regions;
  regions.reserve(count);
  const char* layers[] = {"Violin Sustain", "Violin Staccato", "Pad (Release)", "Legato Up", "Brass/Soft"};
  for (std::size_t i = 0; i < count; ++i) {
    // The index is split like digits, with the key changing fastest: 88 keys, 5 layers (440), 4
    // takes (1760), 4 velocity bands (7040), then the instrument. Index 2000 gives key 85, layer
    // 2, take 1, velocities 32 to 63 and instrument 0; 20,000 regions reach instrument 2.
    const std::int64_t key = static_cast<std::int64_t>(i % 88) + 21;
    const std::int64_t layer = static_cast<std::int64_t>(i / 88) % 5;
    const std::int64_t take = static_cast<std::int64_t>(i / 440) % 4 + 1;
    const std::int64_t vel = static_cast<std::int64_t>(i / 1760) % 4;
    // Odd takes span two keys, and take 3 reaches one velocity into the next band (0 to 32, where
    // the next starts at 32), so the planners also meet overlapping ranges.
    regions.push_back(Json{{"layerName", std::string(layers[layer]) + " RR" + std::to_string(take)},
                           {"lokey", key},
                           {"hikey", key + static_cast<std::int64_t>(take % 2)},
                           {"lovel", vel * 32},
                           {"hivel", vel * 32 + 31 + static_cast<std::int64_t>(take == 3)},
                           {"exportInstrumentIndex", static_cast<std::int64_t>(i / 7040)},
                           {"absolute_path", "/samples/s" + std::to_string(i) + ".wav"}});
  }
  return regions;
}

void BM_ClassifyForExport(benchmark::State& state) {
  const auto regions = make_regions(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::model::classify_for_export(regions));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClassifyForExport)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_NoteOnExportPlan(benchmark::State& state) {
  const auto regions = make_regions(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::model::note_on_export_plan(regions, qm::model::IdentityRegion{}, "GIG"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NoteOnExportPlan)->Arg(20000)->Unit(benchmark::kMillisecond);

// Lowest byte first, as RIFF requires: 48000 is 0xBB80 and comes out as 80 BB 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// A 16-bit stereo 48 kHz WAV of `data_bytes` silent bytes; sparse on disk.
fs::path make_source(const fs::path& dir, std::uint32_t data_bytes) {
  const fs::path path = dir / ("source-" + std::to_string(data_bytes) + ".wav");
  std::string header = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36. The sum must
  // fit in 32 bits, which 2,000,000,000 does.
  put32(header, 36 + data_bytes);
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, 1);
  put16(header, 2);
  put32(header, 48000);
  put32(header, 48000 * 4);
  put16(header, 4);
  put16(header, 16);
  header += "data";
  put32(header, data_bytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Only the header is written; ftruncate then extends the file, and the added range reads back as
  // zeros, which is silence in 16-bit PCM.
  if (fd < 0 || ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
      ::ftruncate(fd, static_cast<off_t>(header.size()) + data_bytes) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create " + path.string());
  }
  ::close(fd);
  return path;
}

void BM_WriteSpan10s(benchmark::State& state) {
  const fs::path dir = qm::bench::swept_temp_path("qm-region-bench-");
  fs::create_directories(dir);
  const auto data_bytes = static_cast<std::uint32_t>(state.range(0));
  const fs::path source = make_source(dir, data_bytes);
  // A frame is 4 bytes, so 20,000,000 bytes hold 5,000,000 frames and the cut runs from 2,500,000
  // to 2,980,000. Starting at the middle, a source needs at least 20 s of audio (3,840,000 bytes)
  // to contain the span.
  const std::int64_t frames = data_bytes / 4;
  const std::int64_t start = frames / 2;
  const std::int64_t end = start + 10 * 48000;
  for (auto _ : state) {
    const auto written =
        qm::model::write_span(source.string(), (dir / "cut.wav").string(), start, end, "WAV", "PCM_16", {48, 288});
    benchmark::DoNotOptimize(written);
  }
  // Whole-number division rounds down, so the labels read 19 and 1907 MiB.
  state.SetLabel(std::to_string(data_bytes / (1024 * 1024)) + " MiB source");
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteSpan10s)->Arg(20'000'000)->Arg(2'000'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
