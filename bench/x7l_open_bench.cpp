// Opening X7L libraries of one structure (1 000 waveforms x 32 key banks,
// 256 performances) that hold 200 MB and 2 GB of PCM: open time, bytes read
// while opening and peak memory of the open (targets: the 2 GB library
// opens within 1.2 x the 200 MB one's time, reads under 1 % of its file,
// and peaks within 10 % of the same memory), and keybank_pcm over every key
// bank (a new buffer per key bank, and one reused buffer as the extraction
// reads) against a plain sequential read() of the same file (target: <= 1.3 x).
// The PCM is left as holes of a sparse file, read once before any member is
// timed, so both sides read the same cached zero pages and neither waits for
// the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "x7l_bench_library.hpp"
#include "formats/x7l/x7l_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
using qm::bench::x7l::bytes_read_so_far;
using qm::bench::x7l::peak_kib;
using qm::bench::x7l::reset_peak;

constexpr int kWaveforms = 1000;
constexpr int kKeybanks = 32;
constexpr int kPerformances = 256;

// One library per PCM size, made once and removed at exit.
std::string make_library(std::uint64_t pcm_megabytes) {
  static std::map<std::uint64_t, std::string> made;
  if (auto it = made.find(pcm_megabytes); it != made.end()) return it->second;
  qm::bench::x7l::LibrarySpec spec;
  spec.waveforms = kWaveforms;
  spec.keybanks = kKeybanks;
  spec.performances = kPerformances;
  spec.blob_bytes = (pcm_megabytes * 1000000 / (kWaveforms * kKeybanks)) & ~std::uint64_t(1);
  const std::string path = (fs::temp_directory_path() / ("qm-x7l-open-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(pcm_megabytes) + ".X7L"))
                               .string();
  qm::bench::x7l::write_sparse_library(path, spec);
  // The first read of a hole makes the kernel fill fresh zero pages, which
  // costs more than the copy being measured; read once here, every member
  // reads the same cached pages instead of the first one paying for them.
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string buf(1 << 20, '\0');
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  if (made.empty()) {
    std::atexit([] {
      for (const auto& [mb, p] : made) fs::remove(p);
    });
  }
  return made[pcm_megabytes] = path;
}

void BM_X7lOpen(benchmark::State& state) {
  const std::string path = make_library(std::uint64_t(state.range(0)));
  std::uint64_t read_total = 0, peak = 0, runs = 0;
  for (auto _ : state) {
    reset_peak();
    const std::uint64_t before = bytes_read_so_far();
    x7l::X7LFile lib(path);
    benchmark::DoNotOptimize(lib.waveforms.size());
    read_total += bytes_read_so_far() - before;
    peak = std::max(peak, peak_kib());
    ++runs;
  }
  const double size = double(fs::file_size(path));
  state.counters["file_MB"] = size / 1e6;
  state.counters["read_while_open_KB"] = double(read_total) / double(runs) / 1e3;
  state.counters["read_share_pct"] = 100.0 * double(read_total) / double(runs) / size;
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_X7lOpen)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_X7lKeybankPcm(benchmark::State& state) {
  const std::string path = make_library(std::uint64_t(state.range(0)));
  x7l::X7LFile lib(path);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& w : lib.waveforms) {
      for (const auto& kb : w["keybanks"]) bytes += lib.keybank_pcm(kb).size();
    }
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_X7lKeybankPcm)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same into one reused buffer, as the extraction reads its key banks.
void BM_X7lKeybankPcmInto(benchmark::State& state) {
  const std::string path = make_library(std::uint64_t(state.range(0)));
  x7l::X7LFile lib(path);
  std::string buf;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& w : lib.waveforms) {
      for (const auto& kb : w["keybanks"]) {
        lib.keybank_pcm_into(kb, buf);
        bytes += buf.size();
      }
    }
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_X7lKeybankPcmInto)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainSequentialRead(benchmark::State& state) {
  const std::string path = make_library(std::uint64_t(state.range(0)));
  std::string buf(1 << 20, '\0');
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += std::uint64_t(n);
    ::close(fd);
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_PlainSequentialRead)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
