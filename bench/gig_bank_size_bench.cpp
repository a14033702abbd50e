// A whole General MIDI bank read by the SoundFont 2 import and written as one
// GIG file: how much PCM the file stores against the bank's own sample data
// (each distinct sample once, whole, at the depth and channels the file
// stores it). Target: at most 1.1 times. Zones that play spans of one
// sample share its wave where the file can address the span; the counters
// say how many waves the file holds for how many distinct samples.
//
// The two banks installed here start few zones at offsets into their
// samples; a bank from another editor starts many. The third case is the
// larger bank with its zones started at offsets as such a bank does: each
// zone of a sample a few hundred frames further in than the one before it
// (within the sample, and before its loop).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/sf2/sf2_reader.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

struct Bank {
  const char* path;
  bool offsets;  // its zones started at offsets into their samples
};
const Bank kBanks[] = {{"/usr/share/sounds/sf2/FluidR3_GM.sf2", false},
                       {"/usr/share/sounds/sf2/TimGM6mb.sf2", false},
                       {"/usr/share/sounds/sf2/FluidR3_GM.sf2", true}};

// Each zone of a sample starts 300 frames further in than the last one that
// plays it, cycling over four starts, kept before the zone's loop and end.
void start_zones_at_offsets(Json& regions) {
  std::map<std::string, int> seen;
  for (Json& r : regions) {
    const int n = seen[r.value("absolute_path", std::string())]++;
    std::int64_t start = r.value("trimStart", std::int64_t{0}) + 300 * (n % 4);
    if (r["loop_start"].is_number_integer()) start = std::min(start, r["loop_start"].get<std::int64_t>());
    if (r.contains("trimEnd") && r["trimEnd"].is_number_integer())
      start = std::min(start, r["trimEnd"].get<std::int64_t>() - 1);
    if (start > 0) r["trimStart"] = start;
  }
}

// The PCM bytes of each distinct file the regions play, whole: frames x
// channels (at most the two a GIG wave holds) x the bytes a sample of its
// depth takes in the file (16 bits stay 16, every other depth is 24).
std::int64_t distinct_sample_bytes(const Json& regions, std::int64_t& files) {
  std::map<std::string, std::int64_t> bytes;
  for (const Json& r : regions) {
    const std::string path = r.value("absolute_path", std::string());
    if (path.empty() || bytes.count(path)) continue;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) continue;
    sf_close(f);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    const std::int64_t width = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 ? 2 : 3;
    bytes[path] = static_cast<std::int64_t>(info.frames) * std::min(info.channels, 2) * width;
  }
  std::int64_t total = 0;
  for (const auto& [path, n] : bytes) total += n;
  files = static_cast<std::int64_t>(bytes.size());
  return total;
}

void BM_GigOfAWholeBank(benchmark::State& state) {
  const Bank& which = kBanks[state.range(0)];
  const fs::path bank = which.path;
  if (!fs::exists(bank)) {
    state.SkipWithError((bank.string() + " is not installed").c_str());
    return;
  }
  qm::bench::ScratchDir scratch("qm_gig_bank_size_bench_");
  const std::optional<Json> read = qm::formats::sf2::read_sf2(bank, scratch.dir / "src");
  if (!read) {
    state.SkipWithError("the bank could not be read");
    return;
  }
  Json regions = std::move((*read)["regions"]);
  if (which.offsets) start_zones_at_offsets(regions);
  std::int64_t files = 0;
  const std::int64_t sample_bytes = distinct_sample_bytes(regions, files);
  Json result;
  for (auto _ : state) result = qm::formats::gig::export_gig(regions, scratch.dir / "bank.gig");
  const auto pcm = result["pcm_bytes"].get<std::int64_t>();
  state.counters["regions"] = static_cast<double>(regions.size());
  state.counters["samples"] = static_cast<double>(files);
  state.counters["waves"] = result["waves"].get<double>();
  state.counters["sample_MB"] = static_cast<double>(sample_bytes) / 1e6;
  state.counters["gig_pcm_MB"] = static_cast<double>(pcm) / 1e6;
  state.counters["gig_file_MB"] = result["size_bytes"].get<double>() / 1e6;
  state.counters["pcm_ratio"] = sample_bytes > 0 ? static_cast<double>(pcm) / static_cast<double>(sample_bytes) : 0.0;
  state.SetLabel(bank.filename().string() + (which.offsets ? ", zones at offsets" : ""));
}

}  // namespace

BENCHMARK(BM_GigOfAWholeBank)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
