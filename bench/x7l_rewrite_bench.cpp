// Rewriting a generated 2 GB template with one waveform replaced by 200
// stereo regions of 10 s at 48 kHz (400 PCM blobs, about 384 MB, handed to
// the rewrite as a produced payload): wall time, MB/s of output and peak
// memory, beside `cp` of the template and one plain write of the new PCM.
// Targets: peak memory within the held replacement payloads + 64 MB; time
// within 1.5 x (cp of the template + writing the new payload once).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_rewrite.hpp"
#include "x7l_bench_library.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
namespace xb = qm::bench::x7l;

constexpr std::uint64_t kTemplateBlob = 1 << 20;    // 100 waveforms x 20 blobs of 1 MiB
constexpr std::uint64_t kNewBlob = 10 * 48000 * 2;  // 10 s of one channel at 48 kHz
constexpr std::uint64_t kNewBlobs = 400;            // 200 stereo regions
constexpr std::uint64_t kNewDwim = 4 + kNewBlobs * (4 + kNewBlob);

struct Fixture {
  fs::path root = qm::bench::swept_temp_path("qm-x7l-rewrite-");
  std::string library = (root / "template.X7L").string();
  Fixture() {
    fs::create_directories(root);
    xb::LibrarySpec spec;
    spec.waveforms = 100;
    spec.keybanks = 20;
    spec.blob_bytes = kTemplateBlob;
    spec.performances = 16;
    xb::write_sparse_library(library, spec);
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string be32(std::uint64_t v) { return x7ltest::be32(static_cast<std::uint32_t>(v)); }

// The new DWIM item, made block by block as the export makes it.
x7l::ItemPayload new_dwim() {
  return {kNewDwim, [](const x7l::ItemPayload::Sink& sink) {
            std::string blob(kNewBlob, '\0');
            for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
            sink(be32(kNewBlobs));
            for (std::uint64_t b = 0; b < kNewBlobs; ++b) {
              sink(be32(kNewBlob));
              sink(blob);
            }
          }};
}

x7l::Replacements replacements(const x7l::X7LFile& tpl) {
  std::vector<x7l::ItemPayload> dwfm, dwim;
  std::string meta = x7ltest::le32(kNewBlobs) + std::string(kNewBlobs * 64, '\x01');
  const auto list = [&](const char* tag) { return x7l::iter_items(tpl.bytes(), *tpl.block_offset(tag)); };
  for (const auto& item : list("DWFM")) {
    dwfm.emplace_back(item.index == 0 ? meta : tpl.bytes().read(item.payload_offset, item.payload_length));
  }
  const auto audio = list("DWIM");
  dwim.push_back(new_dwim());
  // The other waveforms' PCM is copied from the template as it is, through
  // producers that read it piece by piece.
  for (std::size_t i = 1; i < audio.size(); ++i) {
    const auto item = audio[i];
    dwim.emplace_back(item.payload_length, [&tpl, item](const x7l::ItemPayload::Sink& sink) {
      std::string chunk;
      for (std::uint64_t at = 0; at < item.payload_length; at += 4 << 20) {
        tpl.bytes().read_into(chunk, item.payload_offset + at,
                              std::min<std::uint64_t>(4 << 20, item.payload_length - at));
        sink(chunk);
      }
    });
  }
  return {{"DWFM", std::move(dwfm)}, {"DWIM", std::move(dwim)}};
}

void BM_X7lRewriteOneWaveform(benchmark::State& state) {
  const std::string out = (fixture().root / "out.X7L").string();
  std::uint64_t peak = 0, size = 0;
  for (auto _ : state) {
    xb::reset_peak();
    x7l::X7LFile tpl(fixture().library);
    const auto res = x7l::rewrite_x7l(fixture().library, out, replacements(tpl));
    size = res["size_bytes"].get<std::uint64_t>();
    peak = std::max(peak, xb::peak_kib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["output_MB"] = static_cast<double>(size) / 1e6;
  fs::remove(out);
}
BENCHMARK(BM_X7lRewriteOneWaveform)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The whole template rewritten with no replacement (its items copied from
// their places in the file).
void BM_X7lRewriteNoReplacement(benchmark::State& state) {
  const std::string out = (fixture().root / "plain.X7L").string();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    xb::reset_peak();
    benchmark::DoNotOptimize(x7l::rewrite_x7l(fixture().library, out, {}));
    peak = std::max(peak, xb::peak_kib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(fixture().library) * state.iterations()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  fs::remove(out);
}
BENCHMARK(BM_X7lRewriteNoReplacement)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The reference: cp of the template, then one write of the new PCM, both
// synced as the atomic write syncs its output.
void BM_ReferenceCopyAndWrite(benchmark::State& state) {
  const std::string copy = (fixture().root / "copy.X7L").string();
  const std::string pcm = (fixture().root / "pcm.bin").string();
  for (auto _ : state) {
    const std::string cmd = "cp --sparse=never '" + fixture().library + "' '" + copy + "' && sync '" + copy + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    const int fd = ::open(pcm.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string blob(kNewBlob, '\x05');
    for (std::uint64_t b = 0; b < kNewBlobs; ++b) {
      if (::write(fd, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size())) state.SkipWithError("write");
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>((fs::file_size(fixture().library) + kNewDwim) * state.iterations()));
  fs::remove(copy);
  fs::remove(pcm);
}
BENCHMARK(BM_ReferenceCopyAndWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
