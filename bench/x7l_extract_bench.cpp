// Extracting 500 stereo voices of 5 s at 44.1 kHz (about 441 MB of PCM) into
// an empty folder and again into the filled one (every file compared whole
// and reused), in MB/s of WAV written or compared and with the peak memory
// of each pass; against writing the same bytes with plain write() calls into
// fresh files. Targets: the first pass within 1.5 x the plain writes; peak
// memory at most 2 x the largest voice's WAV + 64 MB. The plain writes never
// wait for the disk, the extraction must (its files are synced before they
// take their names), so the same writes synced once show the disk's floor.
// The library's waveforms go to one extraction call, as an import makes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/x7l/x7l_extract.hpp"
#include "x7l_bench_library.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
namespace xb = qm::bench::x7l;

constexpr std::uint64_t kBlobBytes = 5 * 44100 * 2;

struct Fixture {
  fs::path root = qm::bench::swept_temp_path("qm-x7l-extract-");
  std::string library = (root / "lib.X7L").string();
  Fixture() {
    fs::create_directories(root);
    xb::LibrarySpec spec;
    spec.waveforms = 50;
    spec.keybanks = 20;  // 10 stereo voices each
    spec.stereo = true;
    spec.blob_bytes = kBlobBytes;
    spec.performances = 1;
    xb::write_sparse_library(library, spec);
    // An import names the extraction folder by the library's digest, which
    // reads the whole file just before the extraction: its pages are cached
    // when the first voice is read. Read once here so that the first timed
    // pass does not instead pay for the kernel's first fill of the holes.
    const int fd = ::open(library.c_str(), O_RDONLY);
    std::string buf(1 << 20, '\0');
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::uint64_t extract_all(const std::string& out, std::uint64_t* reused) {
  x7l::X7LFile lib(fixture().library);
  std::uint64_t bytes = 0;
  std::vector<const qm::Json*> waveforms;
  for (const auto& w : lib.waveforms) waveforms.push_back(&w);
  for (const auto& records : x7l::extract_waveforms_samples(lib, waveforms, out)) {
    for (const auto& rec : records) {
      bytes += rec["bytes"].get<std::uint64_t>();
      if (rec["status"] == "reused") ++*reused;
    }
  }
  return bytes;
}

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t peak) {
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  state.counters["largest_voice_wav_MB"] = double(44 + 2 * kBlobBytes + 68) / 1e6;
}

void BM_X7lExtractFresh(benchmark::State& state) {
  std::uint64_t bytes = 0, peak = 0, reused = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = (fixture().root / ("fresh-" + std::to_string(run++))).string();
    state.ResumeTiming();
    xb::reset_peak();
    bytes += extract_all(out, &reused);
    peak = std::max(peak, xb::peak_kib());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  report(state, bytes, peak);
}
BENCHMARK(BM_X7lExtractFresh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_X7lExtractReused(benchmark::State& state) {
  const std::string out = (fixture().root / "filled").string();
  std::uint64_t ignored = 0;
  extract_all(out, &ignored);
  std::uint64_t bytes = 0, peak = 0, reused = 0;
  for (auto _ : state) {
    xb::reset_peak();
    bytes += extract_all(out, &reused);
    peak = std::max(peak, xb::peak_kib());
  }
  report(state, bytes, peak);
  state.counters["reused"] = double(reused);
  fs::remove_all(out);
}
BENCHMARK(BM_X7lExtractReused)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same number of bytes written as 500 fresh files with plain write()s.
void BM_PlainWrites(benchmark::State& state) {
  const std::string image(44 + 2 * kBlobBytes + 68, '\x01');
  std::uint64_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path out = fixture().root / ("plain-" + std::to_string(run++));
    fs::create_directories(out);
    for (int i = 0; i < 500; ++i) {
      const int fd = ::open((out / (std::to_string(i) + ".wav")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::write(fd, image.data(), image.size()) != ssize_t(image.size())) std::abort();
      ::close(fd);
      bytes += image.size();
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_PlainWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor of any durable form of the same bytes: the 500 fresh files
// written plainly, each one's write-back started as soon as it is written,
// all of them synced once at the end, then their folder. No rename, no
// temporary, no reading of the library: what the disk alone costs, since
// the extraction must sync its files before they take their names.
void BM_PlainWritesSyncedOnce(benchmark::State& state) {
  const std::string image(44 + 2 * kBlobBytes + 68, '\x01');
  std::uint64_t bytes = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path out = fixture().root / ("once-" + std::to_string(run++));
    fs::create_directories(out);
    std::vector<int> files;
    for (int i = 0; i < 500; ++i) {
      const int fd = ::open((out / (std::to_string(i) + ".wav")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::write(fd, image.data(), image.size()) != ssize_t(image.size())) std::abort();
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      files.push_back(fd);
      bytes += image.size();
    }
    for (const int fd : files) {
      if (::fsync(fd) != 0) std::abort();
      ::close(fd);
    }
    const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    if (::fsync(dir) != 0) std::abort();
    ::close(dir);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_PlainWritesSyncedOnce)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
