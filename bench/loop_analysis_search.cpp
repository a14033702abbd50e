// Candidate search and seam scoring of the loop analysis on long material:
// sustain, period and modulation estimates, rising crossings, the dense grid,
// the drift trajectory, a cached seam score per grid row plus the drift
// penalty, and full-resolution refinement of the best rows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>

#include "analysis/loop_analysis.hpp"

namespace {

using namespace qm::analysis;

// A stereo tone with harmonics, a slow vibrato, a gentle decay and a little
// noise, so that candidates differ in quality.
const std::vector<float>& material(std::size_t frames, double rate) {
  // Keyed by the frame count alone: a second call with the same count and another rate would get
  // the first signal back. Both callers pass 48 kHz. Map entries do not move on insertion, so
  // returned references stay valid.
  static std::map<std::size_t, std::vector<float>> made;
  auto& out = made[frames];
  if (!out.empty()) return out;
  out.resize(frames * 2);
  // The fixed seed gives the same noise in each run, which keeps candidates and scores comparable
  // between runs.
  std::mt19937 rng(5);
  std::normal_distribution<float> hiss(0.0f, 0.002f);
  double phase = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase is accumulated, not computed from t, so the vibrato bends the pitch without jumps:
    // 220 Hz plus or minus 0.2 %, about 219.56 to 220.44 Hz, once every 3.3 s.
    phase += 2.0 * std::numbers::pi * 220.0 * (1.0 + 0.002 * std::sin(2.0 * std::numbers::pi * 0.3 * t)) / rate;
    // The level falls from 1.0 towards 0.1: about 0.93 after 10 s and 0.11 after 10 minutes.
    const double env = 0.1 + 0.9 * std::exp(-t / 120.0);
    const double v = env * (0.5 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase));
    // Each channel draws its own noise, so the right one is not just a scaled copy of the left.
    out[2 * i] = static_cast<float>(v) + hiss(rng);
    out[2 * i + 1] = static_cast<float>(0.8 * v) + hiss(rng);
  }
  return out;
}

struct SearchResult {
  std::size_t scored = 0;
  double best = 0.0;
  std::uint64_t hits = 0, misses = 0;
};

// Runs the stages in sequence on one signal. The sustain range s0 to e0 bounds the later steps,
// the grid supplies the rows, and the lowest sum of seam score and drift penalty ranks first.
SearchResult search(const FramesChannels& fc, double rate) {
  SearchResult r;
  const auto sus = detect_stable_sustain(fc, rate, 20, 85, false);
  // Without a sustain range nothing can be searched; the zeros returned show up as a "scored"
  // counter of 0 beside a misleadingly short time.
  if (!sus) return r;
  const std::int64_t s0 = sus->sustain_start, e0 = sus->sustain_end;
  // The period and modulation estimates feed nothing below. They are run for their cost, and
  // DoNotOptimize keeps the calls from being dropped.
  benchmark::DoNotOptimize(estimate_period(fc, rate, s0, e0));
  benchmark::DoNotOptimize(estimate_modulation_period(fc, rate, s0, e0));
  const auto crossings = positive_crossings(mono(fc), s0, e0);
  const auto minimum = adaptive_auto_minimum(fc, rate, s0, e0);
  const auto grid =
      auto_duration_dense_grid(crossings, s0, e0, static_cast<double>(minimum.minimum), static_cast<double>(e0 - s0));
  std::vector<double> mean_sig(fc.frames());
  for (std::size_t f = 0; f < fc.frames(); ++f) {
    // The sum and the division are done in float and widened afterwards, so the mean carries float
    // rounding; summing in double would give slightly different input to the trajectory.
    float acc = 0.0f;
    for (std::size_t c = 0; c < fc.channels(); ++c) acc += fc(f, c);
    mean_sig[f] = static_cast<double>(acc / static_cast<float>(fc.channels()));
  }
  const auto traj = auto_centroid_trajectory(mean_sig, rate, static_cast<double>(s0), static_cast<double>(e0));
  // Made anew for each search, so each iteration starts cold and the hit and miss counts describe
  // a single search.
  LoopCorrelationCache cache(fc);
  std::vector<std::pair<double, LoopCandidate>> ranked;
  for (const auto& row : grid) {
    const auto sc = seam_score(fc, row.start, row.end, rate, static_cast<double>(e0 - s0), 0.0, &cache);
    // Rows without a score are left out, so "scored" can be smaller than the grid.
    if (!sc) continue;
    ranked.push_back({sc->total_score + auto_drift_penalty(traj ? &*traj : nullptr, row.start, row.end), row});
  }
  // Ascending, as a lower total is better. The comparison looks at the total alone, so rows with
  // equal totals may come in any order.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  r.scored = ranked.size();
  r.best = ranked.empty() ? 0.0 : ranked.front().first;
  const auto scale = coarse_audio(fc, rate).factor;
  // Up to eight rows are refined; the minimum with the ranked size covers shorter lists, the empty
  // one included.
  for (std::size_t i = 0; i < std::min<std::size_t>(8, ranked.size()); ++i) {
    const auto [s, e] = refine_candidate_fullres(fc, ranked[i].second.start, ranked[i].second.end, scale, s0, e0,
                                                 minimum.minimum, e0 - s0);
    // Scoring the refined pair goes through the same cache and so counts in the hit rate, but the
    // result does not change r.best, which stays the coarse row's total.
    benchmark::DoNotOptimize(seam_score(fc, s, e, rate, static_cast<double>(e0 - s0), 0.0, &cache));
  }
  r.hits = cache.hits();
  r.misses = cache.misses();
  return r;
}

void BM_LoopSearch(benchmark::State& state) {
  const double rate = 48000.0;
  const auto frames = static_cast<std::size_t>(state.range(0)) * 48000;
  const auto& data = material(frames, rate);
  const auto fc = FramesChannels::borrowed(data.data(), frames, 2);
  SearchResult last;
  for (auto _ : state) {
    last = search(fc, rate);
    benchmark::DoNotOptimize(last.best);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["scored"] = static_cast<double>(last.scored);
  // The test on the sum avoids dividing zero by zero when the search stopped before any lookup.
  state.counters["cache_hit_rate"] =
      last.hits + last.misses ? static_cast<double>(last.hits) / static_cast<double>(last.hits + last.misses) : 0.0;
  // Linux gives ru_maxrss in KiB. It is the process's highest value so far, so the 10-minute
  // figure also covers what ran before it.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["audio_MiB"] = static_cast<double>(data.size() * sizeof(float)) / (1024.0 * 1024.0);
}
// 10 seconds and 10 minutes of 48 kHz stereo.
BENCHMARK(BM_LoopSearch)->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same grid scored without a cache, to show what the cache saves.
void BM_SeamScoreCachedVsPlain(benchmark::State& state) {
  const double rate = 48000.0;
  const std::size_t frames = 10 * 48000;
  const auto& data = material(frames, rate);
  const auto fc = FramesChannels::borrowed(data.data(), frames, 2);
  const auto crossings = positive_crossings(mono(fc), 48000, 400000);
  // Fixed bounds replace the sustain detection: crossings between 1 s and 8.33 s, and loops of 2 s
  // to 6.25 s. The 352000 passed to seam_score below is the range's length, 400000 - 48000.
  const auto grid = auto_duration_dense_grid(crossings, 48000, 400000, 96000, 300000);
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    // Built in the plain case too, so both sides pay for the construction. Being new in each
    // iteration, it can save work only through reuse between rows of one pass.
    LoopCorrelationCache cache(fc);
    double sum = 0.0;
    for (const auto& row : grid) {
      const auto sc = seam_score(fc, row.start, row.end, rate, 352000, 0, cached ? &cache : nullptr);
      if (sc) sum += sc->total_score;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows"] = static_cast<double>(grid.size());
}
BENCHMARK(BM_SeamScoreCachedVsPlain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
