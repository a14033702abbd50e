// Whole best-loop searches on stereo takes at 48 kHz: 5 s and 30 s, each
// quality mode, on the sparse path ("manual"), in "auto" as callers run it
// (a steady take may be answered by the static-synth shortcut), and in "auto"
// with an explicit minimum, which always runs the dense grid.
// The diagnostic blocks the search prints go to /dev/null while it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "analysis/best_loop.hpp"

namespace {

using namespace qm::analysis;
constexpr double RATE = 48000.0;

// A stereo tone with harmonics, a slight pitch drift, a gentle decay and a
// little noise: no static tone, so the full search runs in both modes.
const std::vector<float>& take(std::size_t seconds) {
  static std::map<std::size_t, std::vector<float>> made;
  auto& out = made[seconds];
  if (!out.empty()) return out;
  const std::size_t frames = seconds * static_cast<std::size_t>(RATE);
  out.resize(frames * 2);
  std::mt19937 rng(7);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  double phase = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    phase += 2.0 * std::numbers::pi * 196.0 * (1.0 + 0.003 * std::sin(2.0 * std::numbers::pi * 0.4 * t)) / RATE;
    const double env = 0.15 + 0.85 * std::exp(-t / 20.0);
    const double v = env * (0.5 * std::sin(phase) + 0.25 * std::sin(2 * phase + 0.2) + 0.1 * std::sin(3 * phase));
    out[2 * i] = static_cast<float>(v) + hiss(rng);
    out[2 * i + 1] = static_cast<float>(0.7 * v) + hiss(rng);
  }
  return out;
}

class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null_fd < 0) throw std::runtime_error("cannot redirect standard output");
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_FindBestLoop(benchmark::State& state) {
  const std::size_t seconds = static_cast<std::size_t>(state.range(0));
  const char* quality = state.range(1) == 0 ? "Fast" : state.range(1) == 1 ? "Balanced" : "Deep";
  const std::int64_t path = state.range(2);
  const std::vector<float>& audio = take(seconds);
  const ArrayView view = ArrayView::matrix(audio.data(), audio.size() / 2, 2);
  BestLoopOptions options;
  options.quality_mode = quality;
  options.search_mode = path == 0 ? "manual" : "auto";
  if (path == 2) options.min_loop_percent = 5;
  qm::Json result;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      result = find_best_loop(view, 48000, options);
      benchmark::DoNotOptimize(result);
    }
  }
  const bool shortcut = result.contains("debug_data") && result["debug_data"].contains("auto_length_mode");
  state.SetLabel(std::string(quality) +
                 (path == 0   ? " manual"
                  : path == 1 ? " auto"
                              : " auto, full grid") +
                 (shortcut ? " (static-synth shortcut)" : "") + (result["success"] == true ? "" : " (no loop)"));
  state.counters["candidates"] = result.contains("debug_data") && result["debug_data"].contains("candidate_count")
                                     ? result["debug_data"]["candidate_count"].get<double>()
                                     : 0.0;
}

BENCHMARK(BM_FindBestLoop)
    ->ArgsProduct({{5, 30}, {0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"seconds", "quality", "path"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
