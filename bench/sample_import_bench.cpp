// Import of a 500 MB WAV upload, the body streamed from disk as the HTTP
// layer hands it over, against `sox in.wav out.wav` on the same file: MB/s,
// peak resident-size growth and the ratio of the two wall times.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "api/import/sample_import_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 1 << 20;

// Hands the file out once, from front to back; a second import needs a new object.
class FileBody : public qm::http::BodySource {
 public:
  explicit FileBody(const fs::path& path) : in_(path, std::ios::binary) {}
  std::optional<std::string> next_chunk() override {
    std::string chunk(CHUNK, '\0');
    in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The final read usually comes up short, so the chunk is cut to what arrived. A 2,500,000-byte
    // file gives 1,048,576, 1,048,576 and 402,848 bytes, then nullopt on the fourth call.
    chunk.resize(static_cast<std::size_t>(in_.gcount()));
    if (chunk.empty()) {
      done_ = true;
      return std::nullopt;
    }
    return chunk;
  }
  // Turns true only once a read has returned nothing, not when the last bytes are handed over.
  bool complete() const override { return done_; }

 private:
  std::ifstream in_;
  bool done_ = false;
};

// Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark that never falls, so
// only the difference between two readings says anything about the import.
double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void import_500mb_vs_sox(benchmark::State& state) {
  const fs::path& dir = qm::bench::run_dir("sample_import_bench");
  fs::create_directories(dir / "out");
  const fs::path src = dir / "upload.wav";
  // 16-bit stereo at 44.1 kHz: 176 400 bytes a second, 500 MB in about 2834 s.
  if (!fs::exists(src) &&
      std::system(("sox -D -n -r 44100 -c 2 -b 16 '" + src.string() + "' synth 2834 pinknoise vol 0.3").c_str()) != 0) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  qm::app::install_allowed_roots(
      std::make_shared<qm::app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string()));
  const double mb = static_cast<double>(fs::file_size(src)) / 1e6;
  // A single run, with the start of the shell and of sox inside the time.
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(("sox '" + src.string() + "' '" + (dir / "sox_copy.wav").string() + "'").c_str()) != 0) {
    state.SkipWithError("sox copy failed");
    return;
  }
  const double sox_s = seconds_since(t0);
  fs::remove(dir / "sox_copy.wav");
  qm::api::RawImportRequest request;
  request.filename = "upload C3.wav";
  // canonical fails on a path that does not exist, so the folder has to be created first, as it is
  // above.
  request.output_dir = fs::canonical(dir / "out").string();
  double ours = 0.0;
  // Read just before the loop, so memory used by the setup is not counted as growth. The sox runs
  // are child processes and do not enter RUSAGE_SELF.
  const double rss_before = peak_rss_mb();
  for (auto _ : state) {
    // Opened before the clock starts, and anew for each pass, since a body is used up by reading.
    FileBody body(src);
    t0 = std::chrono::steady_clock::now();
    const qm::Json reply = qm::api::import_sample_raw(request, body);
    // Overwritten, not summed: the counters describe the last pass, which is the only one with the
    // iteration count fixed at 1.
    ours = seconds_since(t0);
    // Happens after the time is taken, so the counters leave the deletion out, while the
    // benchmark's own real time includes it.
    fs::remove(reply.at("region").at("absolute_path").get<std::string>());
  }
  state.counters["upload_MB"] = mb;
  state.counters["ours_s"] = ours;
  state.counters["ours_MB_per_s"] = mb / ours;
  state.counters["peak_rss_growth_MB"] = peak_rss_mb() - rss_before;
  state.counters["sox_s"] = sox_s;
  state.counters["ours_to_sox_ratio"] = ours / sox_s;
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(import_500mb_vs_sox)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
