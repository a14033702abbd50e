// Staging and publishing 2,000 files of 1 MB through AtomicExtraction
// against writing them straight into the destination, and the bounded
// reader's throughput over a 100 MB buffer against memcpy.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "bench_support.hpp"
#include "formats/roland/roland_binary_utils.hpp"

namespace {

namespace fs = std::filesystem;
using qm::formats::roland::AtomicExtraction;
using qm::formats::roland::BinaryReader;

constexpr int FILES = 2000;
constexpr std::size_t FILE_BYTES = 1 << 20;

// Built on the first call and then shared, so the plain and the staged side write identical bytes.
const std::string& payload() {
  static const std::string data(FILE_BYTES, '\x5a');
  return data;
}

// One open, one write call and one close per file, with no flush to disk, so the baseline holds
// little beyond the file system's own cost.
void write_plain(const fs::path& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

void BM_PlainCopy(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-bench-plain-");
  for (auto _ : state) {
    const fs::path dest = scratch.dir / "dest";
    fs::create_directories(dest);
    for (int i = 0; i < FILES; ++i) write_plain(dest / ("sample_" + std::to_string(i) + ".wav"), payload());
    state.PauseTiming();
    // Removed with the clock stopped: deleting 2,000 files is not part of the figure, and the next
    // pass must create its files anew instead of truncating old ones.
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  // The product starts from the 64-bit iteration count, so it cannot overflow an int; the cast
  // keeps it signed.
  state.SetBytesProcessed(state.iterations() * FILES * static_cast<std::int64_t>(FILE_BYTES));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StagedExtraction(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-bench-staged-");
  for (auto _ : state) {
    const fs::path dest = scratch.dir / "dest";
    {
      // The inner block ends the stage's life before the timer pauses, so its destructor is timed
      // along with the writes and the publish, and has finished before the destination is deleted.
      AtomicExtraction stage(dest);
      stage.enter();
      for (int i = 0; i < FILES; ++i) stage.write("sample_" + std::to_string(i) + ".wav", payload());
      benchmark::DoNotOptimize(stage.publish());
    }
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * FILES * static_cast<std::int64_t>(FILE_BYTES));
}
BENCHMARK(BM_StagedExtraction)->Unit(benchmark::kMillisecond)->Iterations(2);

const std::string& big_buffer() {
  // 104,857,600 bytes, an exact multiple of both 4,096 and 4, so the loops below leave no tail and
  // the full size they report is what they read.
  static const std::string data(100u << 20, '\x11');
  return data;
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& data = big_buffer();
  // The same 4,096-byte block as BM_ReaderBlocks uses, which makes the two throughputs comparable.
  std::string out(4096, '\0');
  for (auto _ : state) {
    for (std::size_t at = 0; at + out.size() <= data.size(); at += out.size()) {
      std::memcpy(out.data(), data.data() + at, out.size());
      // Each copy overwrites the last one; without this the compiler could drop them.
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// 4 KiB blocks through bytes_at (a checked copy) and u32le reads every 4
// bytes of one block per 64 KiB (the fixed-width path).
void BM_ReaderBlocks(benchmark::State& state) {
  // The reader gets its own copy of the 100 MiB buffer, made before the loop and so not timed.
  const BinaryReader reader(std::make_shared<const std::string>(big_buffer()));
  for (auto _ : state) {
    for (std::int64_t at = 0; at + 4096 <= reader.size(); at += 4096)
      benchmark::DoNotOptimize(reader.bytes_at(at, 4096));
  }
  state.SetBytesProcessed(state.iterations() * reader.size());
}
BENCHMARK(BM_ReaderBlocks)->Unit(benchmark::kMillisecond);

void BM_ReaderU32(benchmark::State& state) {
  const BinaryReader reader(std::make_shared<const std::string>(big_buffer()));
  for (auto _ : state) {
    std::int64_t sum = 0;
    // Walks the whole buffer, 26,214,400 reads a pass. Even if each gave the largest 32-bit value
    // the sum would be about 1.1e17, well inside 64 bits.
    for (std::int64_t at = 0; at + 4 <= reader.size(); at += 4) sum += reader.u32le(at);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * reader.size());
}
BENCHMARK(BM_ReaderU32)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
