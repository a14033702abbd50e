// Export naming of 10,000 regions (stem + file name + logic id) and embedding
// sampler metadata into a 500 MB WAV file, with the peak memory of the
// rewrite; reading the metadata of a damaged 100 MB file back.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/export_naming.hpp"
#include "bench_support.hpp"
#include "model/sample_metadata.hpp"

namespace {

using qm::Json;
namespace fs = std::filesystem;

// Builds the input for both naming benchmarks. Each field comes from the index alone, so two runs
// get the same regions. Keys cycle through 88 values from 21 to 108, and the four layer names
// alternate.
std::vector<Json> make_regions(std::size_t count) {
  std::vector<Json> regions;
  regions.reserve(count);
  const char* layers[] = {"Sustain", "Soft Pedal", "Release", "Legato Up"};
  for (std::size_t i = 0; i < count; ++i) {
    const int key = static_cast<int>(21 + i % 88);
    // 13 shares no factor with 127, so 127 regions in a row get 127 different velocities in
    // 1..127. For i = 10 it is 1 + 130 % 127 = 4, while the key is 31.
    const int vel = static_cast<int>(1 + (i * 13) % 127);
    // The index in the sample path keeps paths distinct where key and velocity repeat. loop_end is
    // a floating-point number beside the integer loop_start, so the regions hold both kinds of
    // JSON number.
    Json r = {{"sample", "/data/Projects/Grand Piano/Samples/Grand Piano_C4_v" + std::to_string(vel) + "_" +
                             std::to_string(i) + ".wav"},
              {"pitch_keycenter", key},
              {"lokey", key},
              {"hikey", key},
              {"lovel", 1},
              {"hivel", vel},
              {"layerName", layers[i % 4]},
              {"seq_length", 4},
              {"roundRobinIndex", 1 + i % 4},
              {"loop_start", 1000},
              {"loop_end", 48000.0}};
    // Remainder 2 is also the index of "Release" in layers, so the trigger and the layer name
    // agree. Changing the order of layers means changing this test too.
    if (i % 4 == 2) r["trigger"] = "release";
    regions.push_back(std::move(r));
  }
  return regions;
}

void BM_ExportNames10k(benchmark::State& state) {
  const auto regions = make_regions(10000);
  qm::model::ExportStemOptions options;
  options.canonical_articulation = true;
  for (auto _ : state) {
    // A fresh record for each pass: carried over, it would still hold what the previous pass put
    // there, and later passes would measure different work.
    qm::model::UsedNames used;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      options.index = static_cast<std::int64_t>(i);
      const std::string stem = qm::model::build_canonical_export_sample_stem(regions[i], options);
      const std::string name = qm::model::build_export_sample_filename(stem, regions[i], used);
      // The sum depends on the length of each name, and handing it to DoNotOptimize below gives
      // the loop a result the compiler has to keep.
      bytes += name.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // One item is one region, so the reported rate is names per second rather than passes per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(regions.size()));
}
BENCHMARK(BM_ExportNames10k)->Unit(benchmark::kMillisecond);

void BM_LogicId10k(benchmark::State& state) {
  const auto regions = make_regions(10000);
  for (auto _ : state) {
    for (const auto& r : regions) benchmark::DoNotOptimize(qm::model::export_region_logic_id(r));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(regions.size()));
}
BENCHMARK(BM_LogicId10k)->Unit(benchmark::kMillisecond);

// Peak resident memory since the last reset, in bytes (VmHWM).
long peak_rss_bytes() {
  // The kernel prints the value in kB after the label. stol skips the blanks and stops at the
  // unit, so "VmHWM: 20480 kB" gives 20480 * 1024 = 20971520 bytes. Without such a line the result
  // is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}
// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. The stream is
// flushed when it goes out of scope, so the reset has been written by the time the function
// returns.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
long current_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

// A 16-bit stereo 48 kHz WAV of about `megabytes` MB, written in blocks so
// that making it costs no memory.
fs::path make_big_wav(std::size_t megabytes) {
  const fs::path path = qm::bench::run_dir("metadata_bench") / "metadata_bench.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // An empty path tells the caller that the file could not be opened, and nothing is left to
  // remove.
  if (!f) return {};
  std::vector<short> block(2 * 65536);
  // The mask keeps samples in 0..32767, which fits a short. For i = 1058, 32798 & 0x7FFF gives 30.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<short>((i * 31) & 0x7FFF);
  // A frame is two channels of two bytes, hence the 4: 500 MB makes 125,000,000 frames. The last
  // block written is shorter, here 22,848 frames after 1,907 full ones.
  const std::size_t frames = megabytes * 1000 * 1000 / 4;
  for (std::size_t done = 0; done < frames; done += 65536)
    sf_writef_short(f, block.data(), static_cast<sf_count_t>(std::min<std::size_t>(65536, frames - done)));
  // Closing completes the header and flushes the data, so it has to come before the caller
  // measures or rewrites the file.
  sf_close(f);
  return path;
}

void BM_EmbedWav500MB(benchmark::State& state) {
  const fs::path path = make_big_wav(500);
  if (path.empty()) {
    state.SkipWithError("could not create the test file");
    return;
  }
  // Taken before the first rewrite, so the throughput refers to the size of the source file.
  const double file_bytes = static_cast<double>(fs::file_size(path));
  qm::model::WavSamplerOptions options;
  options.loop_mode = "loop_forward";
  options.loop_start = 1000;
  options.loop_end = 48000;
  long peak_growth = 0;
  for (auto _ : state) {
    // The order matters: note the resident size, reset the peak, then rewrite. The peak minus this
    // value is then the growth during the rewrite, not memory from an earlier pass.
    const long before = current_rss_bytes();
    reset_peak_rss();
    // Each pass gets the same path, so a later pass works on the file as the previous one left it.
    if (!qm::model::embed_wav_sampler_metadata(path, 60, options)) {
      state.SkipWithError("embedding failed");
      // SkipWithError does not leave the loop by itself. Breaking instead of returning still lets
      // the file be removed below.
      break;
    }
    // Keeps the worst pass, so one pass with a high peak is not averaged away.
    peak_growth = std::max(peak_growth, peak_rss_bytes() - before);
  }
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(peak_growth) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_bytes));
  fs::remove(path);
}
BENCHMARK(BM_EmbedWav500MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A streaming writer's file whose data size stayed 0, followed by 100 MB of
// silence: every 8 zero bytes read as an empty chunk. Target: under 2 s and
// under 20 MB of extra memory per rewrite.
void BM_EmbedWavZeroSizedData100MB(benchmark::State& state) {
  const fs::path path = qm::bench::run_dir("metadata_bench") / "metadata_bench_zero.wav";
  auto le32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    // Lowest byte first, as RIFF wants it: 48000 is 0xBB80 and becomes 80 BB 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  std::string head = "RIFF" + le32(0) + "WAVE" + "fmt " + le32(16);
  // The explicit length 4 is needed because the literals contain zero bytes, and the first of them
  // would otherwise end the string.
  head += std::string("\x01\x00\x01\x00", 4) + le32(48000) + le32(96000) + std::string("\x02\x00\x10\x00", 4);
  head += "data" + le32(0);
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
  }
  // Growing the file fills it with zeros without passing them through this process. The stream
  // above must be closed first, which its block ensures. The zeros make 100,000,000 / 8 =
  // 12,500,000 empty chunks.
  fs::resize_file(path, head.size() + 100ULL * 1000 * 1000);
  long peak_growth = 0;
  for (auto _ : state) {
    const long before = current_rss_bytes();
    reset_peak_rss();
    if (!qm::model::embed_wav_sampler_metadata(path, 60)) {
      state.SkipWithError("embedding failed");
      break;
    }
    peak_growth = std::max(peak_growth, peak_rss_bytes() - before);
  }
  state.counters["peak_extra_MB"] = static_cast<double>(peak_growth) / 1e6;
  // The targets are constants printed beside the measurements. Nothing compares them, so a missed
  // target does not fail the run.
  state.counters["target_ms"] = 2000;
  state.counters["target_extra_MB"] = 20;
  fs::remove(path);
}
BENCHMARK(BM_EmbedWavZeroSizedData100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same damaged file read back (GET /api/sample/metadata, the loop
// pre-fill of raw imports, the conversion cache): its walk goes through the
// same windows as the rewrite. Target: under 1 s.
void BM_ReadWavZeroSizedData100MB(benchmark::State& state) {
  const fs::path path = qm::bench::run_dir("metadata_bench") / "metadata_bench_read.wav";
  auto le32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  std::string head = "RIFF" + le32(0) + "WAVE" + "fmt " + le32(16);
  head += std::string("\x01\x00\x01\x00", 4) + le32(48000) + le32(96000) + std::string("\x02\x00\x10\x00", 4);
  head += "data" + le32(0);
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
  }
  fs::resize_file(path, head.size() + 100ULL * 1000 * 1000);
  // Passing the result to DoNotOptimize keeps the read from being dropped as unused. The file was
  // built before the loop, so its creation is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(qm::model::read_wav_sampler_metadata(path));
  state.counters["target_ms"] = 1000;
  fs::remove(path);
}
BENCHMARK(BM_ReadWavZeroSizedData100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
