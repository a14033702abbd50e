// The X7L export of 500 stereo regions of 5 s at 44.1 kHz (about 441 MB of
// PCM) into a generated template, from 16-bit and from 24-bit sources, and
// the same regions made 20 s long (about 1.8 GB): wall time, MB/s of PCM
// written and peak memory, beside copying the 16-bit sources' bytes with
// plain read() and write() calls; for the 24-bit sources the share of the
// time that the reduction to 16 bits takes. Targets: peak memory within
// 2 x the largest source as doubles + the kept groups + 64 MB, whatever the
// total PCM; for 16-bit sources within 1.3 x the plain copy.
// QM_X7L_BENCH_LONG=0 leaves the 20 s runs out (they need about 7 GB of
// scratch disk).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "x7l_bench_library.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
namespace xb = qm::bench::x7l;

constexpr int kRegions = 500;
constexpr int kRate = 44100;

struct Sources {
  fs::path folder;
  qm::Json regions = qm::Json::array();
};

const fs::path kRoot = qm::bench::swept_temp_path("qm-x7l-export-");
const fs::path& root() { return kRoot; }

// 500 stereo files of `seconds` at 44.1 kHz, one region each.
const Sources& sources(int seconds, int bits) {
  static std::map<std::pair<int, int>, Sources> made;
  auto [it, fresh] = made.try_emplace({seconds, bits});
  if (!fresh) return it->second;
  Sources& s = it->second;
  s.folder = root() / (std::to_string(seconds) + "s-" + std::to_string(bits));
  fs::create_directories(s.folder);
  const sf_count_t frames = sf_count_t(seconds) * kRate;
  std::vector<float> block(2 * 4096);
  for (int r = 0; r < kRegions; ++r) {
    const fs::path p = s.folder / ("s" + std::to_string(r) + ".wav");
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (f == nullptr) std::abort();
    const double step = 2.0 * M_PI * (110.0 + r) / kRate;
    for (sf_count_t at = 0; at < frames; at += 4096) {
      const sf_count_t n = std::min<sf_count_t>(4096, frames - at);
      for (sf_count_t i = 0; i < n; ++i) {
        block[2 * i] = float(0.5 * std::sin(step * double(at + i)));
        block[2 * i + 1] = float(0.4 * std::sin(1.01 * step * double(at + i)));
      }
      sf_writef_float(f, block.data(), n);
    }
    sf_close(f);
    const int key = r % 128;
    s.regions.push_back({{"absolute_path", p.string()},
                         {"lokey", key},
                         {"hikey", key},
                         {"pitch_keycenter", key},
                         {"lovel", 1 + (r / 128) * 32},
                         {"hivel", 32 + (r / 128) * 32}});
  }
  return s;
}

std::string template_path() {
  static const std::string path = [] {
    fs::create_directories(root());
    const std::string p = (root() / "template.X7L").string();
    x7ltest::write_library(p, x7ltest::sample_library());
    return p;
  }();
  return path;
}

void run_export(benchmark::State& state, int seconds, int bits) {
  if (seconds > 5 && std::getenv("QM_X7L_BENCH_LONG") && std::string(std::getenv("QM_X7L_BENCH_LONG")) == "0") {
    state.SkipWithError("QM_X7L_BENCH_LONG=0");
    return;
  }
  const Sources& s = sources(seconds, bits);
  const std::string out = (root() / "out.X7L").string();
  std::uint64_t peak = 0, pcm = 0;
  for (auto _ : state) {
    xb::reset_peak();
    const qm::Json result = x7l::export_x7l(template_path(), s.regions, out);
    pcm = result["pcm_bytes"].get<std::uint64_t>();
    peak = std::max(peak, xb::peak_kib());
  }
  state.SetBytesProcessed(std::int64_t(pcm * state.iterations()));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  state.counters["pcm_MB"] = double(pcm) / 1e6;
  // The largest source as doubles, twice: the read and its reduction.
  state.counters["largest_source_doubles_x2_MiB"] = 2.0 * 8.0 * 2.0 * seconds * kRate / 1048576.0;
  fs::remove(out);
}

// The share of the export's time that reading and reducing the 24-bit
// sources takes, measured on its own.
void run_reduction(benchmark::State& state, int seconds) {
  const Sources& s = sources(seconds, 24);
  for (auto _ : state) {
    for (const auto& region : s.regions) {
      benchmark::DoNotOptimize(x7l::read_wav_channels(region["absolute_path"].get<std::string>()));
    }
  }
}

// The reference: every 16-bit source's bytes read with read() and written
// with write() into one file, synced.
void run_copy(benchmark::State& state, int seconds) {
  const Sources& s = sources(seconds, 16);
  const std::string out = (root() / "copy.bin").string();
  std::vector<char> buf(std::size_t(4) << 20);
  std::uint64_t total = 0;
  for (auto _ : state) {
    total = 0;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& region : s.regions) {
      const int in = ::open(region["absolute_path"].get<std::string>().c_str(), O_RDONLY);
      ssize_t n = 0;
      while ((n = ::read(in, buf.data(), buf.size())) > 0) {
        if (::write(fd, buf.data(), std::size_t(n)) != n) state.SkipWithError("write");
        total += std::uint64_t(n);
      }
      ::close(in);
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(std::int64_t(total * state.iterations()));
  fs::remove(out);
}

void BM_Export5s16(benchmark::State& s) { run_export(s, 5, 16); }
void BM_Export5s24(benchmark::State& s) { run_export(s, 5, 24); }
void BM_Reduce5s24(benchmark::State& s) { run_reduction(s, 5); }
void BM_Copy5s16(benchmark::State& s) { run_copy(s, 5); }
void BM_Export20s16(benchmark::State& s) { run_export(s, 20, 16); }
void BM_Export20s24(benchmark::State& s) { run_export(s, 20, 24); }
void BM_Copy20s16(benchmark::State& s) {
  if (std::getenv("QM_X7L_BENCH_LONG") && std::string(std::getenv("QM_X7L_BENCH_LONG")) == "0") {
    s.SkipWithError("QM_X7L_BENCH_LONG=0");
    return;
  }
  run_copy(s, 20);
}

BENCHMARK(BM_Export5s16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Copy5s16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Export5s24)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Reduce5s24)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Export20s16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Copy20s16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Export20s24)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
