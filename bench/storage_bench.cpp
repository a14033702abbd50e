// Upload staging of a 1 GiB stream (MB/s, peak memory growth) and
// allowed-root lookups with 1,000 roots.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "http/upload_staging.hpp"
#include "common/json_text.hpp"

namespace {

namespace fs = std::filesystem;

// A body handed out 1 MiB at a time, made as it is read.
class GeneratedBody : public qm::http::BodySource {
 public:
  // Keeps a reference to the pattern, so the caller's string must outlive the body.
  GeneratedBody(const std::string& pattern, std::int64_t chunks) : pattern_(pattern), left_(chunks) {}
  std::optional<std::string> next_chunk() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    std::string chunk = pattern_;
    // Changes the first byte so that neighbouring chunks differ. Only the low 8 bits are kept, so
    // the value repeats after 256 chunks.
    chunk[0] = static_cast<char>(left_);
    return chunk;
  }
  // Becomes true as soon as the last chunk is handed out, before next_chunk reports the end.
  bool complete() const override { return left_ == 0; }

 private:
  const std::string& pattern_;
  std::int64_t left_;
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_UploadStaging1GiB(benchmark::State& state) {
  const std::int64_t chunks = 1024;
  std::string pattern(1048576, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + 7);
  // Taken after the pattern is filled, so its 1 MiB is not counted as growth caused by the
  // staging.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    GeneratedBody body(pattern, chunks);
    // The limit of 2 GiB is twice the 1024 chunks of 1 MiB that are sent, so the stream stays
    // under it.
    qm::app::StagedUpload staged = qm::app::stream_body_to_staging(body, ".bin", "BIN", 1LL << 31);
    benchmark::DoNotOptimize(staged.digest);
    state.PauseTiming();
    // Without this, three iterations would leave 3 GiB of staged files on disk.
    fs::remove(staged.path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * chunks * 1048576);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_UploadStaging1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

class RootsFixture {
 public:
  RootsFixture() {
    std::string pattern = (fs::temp_directory_path() / "qm-storage-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    qm::Json list = qm::Json::array();
    for (int i = 0; i < 1000; ++i) {
      // Root 512 ends in Set 31, because 512 % 37 = 31. The "inside" path of the lookup benchmark
      // is built on that root, so a change here must be matched there.
      list.push_back("/Volumes/Library " + std::to_string(i) + "/Instruments/Set " + std::to_string(i % 37));
    }
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before load() runs.
    std::ofstream(dir_ / "roots.json") << qm::to_json_text(list, qm::JsonStyle::Protocol);
    roots_ = std::make_unique<qm::app::AllowedRoots>((dir_ / "roots.json").string(), "");
    roots_->load();
  }
  ~RootsFixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  qm::app::AllowedRoots& roots() { return *roots_; }

 private:
  fs::path dir_;
  std::unique_ptr<qm::app::AllowedRoots> roots_;
};

void BM_AllowedRootLookup(benchmark::State& state) {
  // Static, so the folder and the loaded roots are made once and serve both arguments.
  static RootsFixture fixture;
  const std::string inside = "/Volumes/Library 512/Instruments/Set 31/Strings/Violins/Sustain/Vln_C4_mf_rr2.wav";
  const std::string outside = "/Users/someone/Music/Elsewhere/Deep/Folder/Tree/Sample_C4.wav";
  const std::string& probe = state.range(0) ? inside : outside;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.roots().inside(probe));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "inside a root" : "outside every root");
}
BENCHMARK(BM_AllowedRootLookup)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
