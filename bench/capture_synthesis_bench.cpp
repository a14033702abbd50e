// Pitch-shift synthesis of 10 s of stereo with and without formants against
// `sox in out pitch 1200` (timing only), and the capture save of a 100 MB
// payload (time and peak memory).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/processing/capture_pitch_synthesis_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "bench_support.hpp"
#include "common/base64.hpp"
#include "common/files.hpp"

namespace {

namespace fs = std::filesystem;

// Both benchmarks work in the folder of this name, and their fixture checks reuse a WAV that is
// already there instead of running sox again.
fs::path bench_dir() { return qm::bench::run_dir("capture_synthesis_bench"); }

// Has to run before a request is made, since the requests read from and write to folders below
// dir. The registry goes in first and dir is registered after it; each benchmark ends by
// installing a null registry.
void install_roots(const fs::path& dir) {
  qm::app::install_allowed_roots(
      std::make_shared<qm::app::AllowedRoots>((dir / "roots.json").string(), (dir / "legacy.json").string()));
  qm::app::register_allowed_root(dir.string());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void synthesis_vs_sox(benchmark::State& state) {
  const bool formants = state.range(0) != 0;
  const fs::path dir = bench_dir();
  const fs::path src = dir / "ten_seconds.wav";
  if (!fs::exists(src) &&
      std::system(("sox -D -n -r 48000 -c 2 -b 24 '" + src.string() + "' synth 10 sawtooth 220 vol 0.5").c_str()) !=
          0) {
    // SkipWithError only marks the run as failed and does not leave the function, so the return
    // has to follow.
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  // sox is timed once, outside the loop, and its figure includes starting the process and reading
  // and writing the files.
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(("sox '" + src.string() + "' '" + (dir / "sox_pitch.wav").string() + "' pitch 1200").c_str()) != 0) {
    state.SkipWithError("sox pitch failed");
    return;
  }
  const double sox_s = seconds_since(t0);
  qm::api::SynthesisRequest request;
  request.sample_path = src.string();
  // 12 semitones are the 1200 cents given to sox, so both sides make the same shift.
  request.semitones = 12.0;
  request.preserve_formants = formants;
  request.output_dir = (dir / "out").string();
  double ours = 0.0;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    const qm::Json reply = qm::api::process_synthesis(request);
    ours = seconds_since(t0);
    // Removed after the clock was read, so the deletion is in the library's own time but not in
    // ours_s.
    fs::remove(reply.at("absolute_path").get<std::string>());
  }
  state.counters["ours_s"] = ours;
  state.counters["sox_s"] = sox_s;
  // Below 1 means faster than sox: 0.5 s against 1.0 s gives 0.5.
  state.counters["ours_to_sox_ratio"] = ours / sox_s;
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(synthesis_vs_sox)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void capture_100mb(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path src = dir / "capture.wav";
  // 100 MB of 24-bit stereo at 48 kHz is about 6 minutes.
  if (!fs::exists(src) &&
      std::system(("sox -D -n -r 48000 -c 2 -b 24 '" + src.string() + "' synth 364 pinknoise vol 0.3").c_str()) != 0) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  install_roots(dir);
  qm::api::CaptureSaveRequest request;
  request.output_dir = (dir / "captures").string();
  request.filename = "Take.wav";
  request.wav_base64 = qm::base64_encode(qm::read_file(src));
  // Read once the request is built, because ru_maxrss is a high-water mark that never falls. The
  // growth is therefore only what the save adds above the peak already reached by encoding the
  // payload.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  double took = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const qm::Json reply = qm::api::save_instrument_capture(request);
    took = seconds_since(t0);
    fs::remove(reply.at("sample_path").get<std::string>());
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Counts the base64 text, not the WAV: 364 s * 288,000 bytes/s is about 104.8 MB, which encodes
  // to about 140 MB.
  state.counters["payload_mb"] = static_cast<double>(request.wav_base64.size()) / 1e6;
  state.counters["save_s"] = took;
  // Linux gives ru_maxrss in KiB, so one division by 1024 yields MiB.
  state.counters["peak_rss_mb"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  qm::app::install_allowed_roots(nullptr);
}
BENCHMARK(capture_100mb)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
