// Each row says in its label what it times: a route end to end, a program,
// or a library call, and prints the peer's figure of the same run beside
// the machine's load average.
//
// What a user runs: POST /api/process/analyze-loudness on the real backend,
// end to end, for a 10-minute stereo 96 kHz 24-bit file, against a
// libebur128 program measuring the same file as a process of its own (read
// with libsndfile in blocks, momentary loudness every 10 ms, integrated
// loudness, sample peak), the two taking turns. Target: at most 0.8 times
// the program. A refused request or an answer with an error is not scored.
//
// The library call alone on the same file against libebur128 on samples
// already in memory, and root-key detection and fine-tune measurement of
// 10 s and 60 s takes at 48 kHz (library calls, no peer; target: under 1 s
// for 10 s).
//
// The hour-long case (stereo 96 kHz, 24-bit) runs each side as a child
// process of its own so that its wall time and peak resident size are its
// own: our summary of the file against a libebur128 program reading the same
// file with libsndfile in blocks (momentary loudness every 10 ms, integrated
// loudness, sample peak). Targets: at most libebur128's time, peak 64 MB.
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "../tests/http/http_test_client.hpp"
#include "analysis/loudness.hpp"
#include "analysis/pitch_fine_tune.hpp"
#include "analysis/pitch_root_key.hpp"
#include "model/audio_io.hpp"
#include "backend_bench_env.hpp"
#include "child_run.hpp"
#include "bench_support.hpp"
#include "common/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using qm::bench::ChildCost;
using qm::bench::in_child;

fs::path fixture() {
  const fs::path& dir = qm::bench::run_dir("pitch_loudness_bench");
  const fs::path file = dir / "ten_minutes_96k.wav";
  if (!fs::exists(file)) {
    const std::string make = "sox -D -n -r 96000 -c 2 -b 24 '" + file.string() + "' synth 600 pinknoise vol 0.3";
    if (std::system(make.c_str()) != 0) return {};
  }
  return file;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double ebur128_seconds(const fs::path& file) {
  auto [audio, rate] = qm::model::load_audio_as_channel_first(file);
  const std::vector<double> inter = audio.interleaved();
  const auto t0 = std::chrono::steady_clock::now();
  ebur128_state* st =
      ebur128_init(2, static_cast<unsigned>(rate), EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  const std::size_t hop = static_cast<std::size_t>(rate / 100);
  double best = -HUGE_VAL;
  for (std::size_t at = 0; at < audio.frames(); at += hop) {
    const std::size_t n = std::min(hop, audio.frames() - at);
    ebur128_add_frames_double(st, inter.data() + at * 2, n);
    double m = 0.0;
    ebur128_loudness_momentary(st, &m);
    best = std::max(best, m);
  }
  double integrated = 0.0;
  ebur128_loudness_global(st, &integrated);
  ebur128_destroy(&st);
  benchmark::DoNotOptimize(best);
  benchmark::DoNotOptimize(integrated);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our summary includes reading the file; libebur128 is timed on samples
// already in memory, so the ratio is on the conservative side.
void loudness_vs_ebur128(benchmark::State& state) {
  const fs::path file = fixture();
  if (file.empty()) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  double ours = 0.0, theirs = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(qm::analysis::analyze_loudness(file));
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    theirs = ebur128_seconds(file);
  }
  state.SetLabel("library call analyze_loudness (file read included) vs libebur128 on samples in memory");
  state.counters["ours_s"] = ours;
  state.counters["ebur128_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
  state.counters["load1"] = load_average();
}
BENCHMARK(loudness_vs_ebur128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What a libebur128 program does with a file: read it in blocks, feed every
// block, ask the momentary loudness every 10 ms, then the integrated one.
bool ebur128_program(const fs::path& file) {
  SF_INFO info{};
  SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
  if (in == nullptr) return false;
  ebur128_state* st = ebur128_init(static_cast<unsigned>(info.channels), static_cast<unsigned>(info.samplerate),
                                   EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
  const auto hop = static_cast<sf_count_t>(info.samplerate / 100);
  std::vector<double> block(static_cast<std::size_t>(hop * info.channels));
  double best = -HUGE_VAL;
  for (sf_count_t got; (got = sf_readf_double(in, block.data(), hop)) > 0;) {
    ebur128_add_frames_double(st, block.data(), static_cast<std::size_t>(got));
    double m = 0.0;
    ebur128_loudness_momentary(st, &m);
    best = std::max(best, m);
  }
  double integrated = 0.0, peak = 0.0;
  ebur128_loudness_global(st, &integrated);
  ebur128_sample_peak(st, 0, &peak);
  ebur128_destroy(&st);
  sf_close(in);
  benchmark::DoNotOptimize(best);
  benchmark::DoNotOptimize(integrated);
  return true;
}

void loudness_hour_vs_ebur128(benchmark::State& state) {
  // About 2 GB: made in the temporary folder for this run and removed after.
  const fs::path file = fs::temp_directory_path() / ("qm_loudness_hour_" + std::to_string(::getpid()) + ".wav");
  const std::string make = "sox -D -n -r 96000 -c 2 -b 24 '" + file.string() + "' synth 3600 pinknoise vol 0.3";
  if (std::system(make.c_str()) != 0) {
    fs::remove(file);
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  std::vector<double> ours, theirs;
  double ours_peak = 0, theirs_peak = 0;
  for (auto _ : state) {
    const ChildCost a = in_child([&] { return qm::analysis::analyze_loudness(file).is_null() ? 1 : 0; });
    const ChildCost b = in_child([&] { return ebur128_program(file) ? 0 : 1; });
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("a side failed");
      break;
    }
    ours.push_back(a.wall_s);
    theirs.push_back(b.wall_s);
    ours_peak = std::max(ours_peak, a.peak_mib);
    theirs_peak = std::max(theirs_peak, b.peak_mib);
    state.SetIterationTime(a.wall_s);
  }
  fs::remove(file);
  if (ours.empty()) return;
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
  state.counters["ours_s"] = o;
  state.counters["ebur128_s"] = t;
  state.counters["ratio"] = o / t;
  state.SetLabel("library call analyze_loudness in a process of its own vs a libebur128 program");
  state.counters["ours_peak_MiB"] = ours_peak;
  state.counters["ebur128_peak_MiB"] = theirs_peak;
  state.counters["load1"] = load_average();
}
BENCHMARK(loudness_hour_vs_ebur128)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

constexpr const char* kToken = "loudness-bench-token";

// The route as the front-end calls it on the 10-minute file, and the
// libebur128 program on the same file, in turn.
void loudness_route_vs_ebur128_program(benchmark::State& state) {
  qm::bench::BackendBenchEnv env("qm_loudness_route_bench", kToken);
  const fs::path file = env.samples / "ten_minutes_96k.wav";
  const std::string make = "sox -D -n -r 96000 -c 2 -b 24 '" + file.string() + "' synth 600 pinknoise vol 0.3";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("sox could not make the fixture");
    return;
  }
  const std::string body = qm::to_json_text(qm::Json{{"paths", qm::Json::array({file.string()})}}, qm::JsonStyle::Http);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const qm::testing::ClientResponse reply = qm::testing::http_request(
        env.backend->port(), "POST", "/api/process/analyze-loudness",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}, body);
    const double route_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto answer = qm::try_parse_json(reply.body);
    const qm::Json* figures = nullptr;
    if (answer && answer->contains("results") && (*answer)["results"].contains(file.string()))
      figures = &(*answer)["results"][file.string()];
    if (reply.status != 200 || figures == nullptr || !figures->is_object() || figures->contains("error")) {
      state.SkipWithError(
          ("the route did not measure the file: " + std::to_string(reply.status) + " " + reply.body.substr(0, 300))
              .c_str());
      return;
    }
    const ChildCost b = in_child([&] { return ebur128_program(file) ? 0 : 1; });
    if (!b.ok()) {
      state.SkipWithError("the libebur128 program failed");
      return;
    }
    ours.push_back(route_s);
    theirs.push_back(b.wall_s);
    state.SetIterationTime(route_s);
  }
  const double o = qm::bench::percentile(ours, 0.5), t = qm::bench::percentile(theirs, 0.5);
  state.SetLabel("route POST /api/process/analyze-loudness end to end vs a libebur128 program (medians)");
  state.counters["route_s"] = o;
  state.counters["ebur128_program_s"] = t;
  state.counters["ratio"] = o / t;
  state.counters["load1"] = load_average();
}
BENCHMARK(loudness_route_vs_ebur128_program)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);

qm::AudioBuffer<double> take(double seconds) {
  const int rate = 48000;
  const auto n = static_cast<std::size_t>(seconds * rate);
  qm::AudioBuffer<double> audio(2, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int k = 1; k <= 12; ++k) v += std::sin(2.0 * std::numbers::pi * k * 220.5 * t) / k;
    v *= 0.3 * std::exp(-t / 4.0);
    audio.at(0, i) = v;
    audio.at(1, i) = v;
  }
  return audio;
}

void root_key(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::detect_root_key(audio, 48000));
  state.SetLabel("library call detect_root_key");
  state.counters["load1"] = load_average();
}
BENCHMARK(root_key)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void fine_tune(benchmark::State& state) {
  const qm::AudioBuffer<double> audio = take(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::analysis::measure_fine_tune(audio, 48000, 57.0));
  state.SetLabel("library call measure_fine_tune");
  state.counters["load1"] = load_average();
}
BENCHMARK(fine_tune)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
