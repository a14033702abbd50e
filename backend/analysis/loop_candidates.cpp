/*
 * Proposes where loops may start and end, and how long they should at least be. One route lays a
 * grid of lengths and positions over the sustain and snaps both ends to crossings; another slides
 * a template along the signal, giving a similarity curve from which the strongest, well separated
 * positions can be picked. The minimum length follows from how much the level falls across a
 * region. The functions keep no state between calls, and positions are frame indices unless a
 * curve offset applies.
 */
#include "analysis/loop_candidates.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/loop_fft.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {
// Needs ascending xs. Returns xs.size() when every crossing lies below v, so callers must clamp
// before indexing.
std::size_t first_not_below(std::span<const std::int64_t> xs, double v) {
  // Crossings are compared as reals, as a real-valued position is.
  return static_cast<std::size_t>(
      std::lower_bound(xs.begin(), xs.end(), v, [](std::int64_t a, double b) { return static_cast<double>(a) < b; }) -
      xs.begin());
}
}  // namespace

std::vector<LoopCandidate> auto_duration_dense_grid(std::span<const std::int64_t> crossings, std::int64_t sustain_start,
                                                    std::int64_t sustain_end, double min_len, double max_len,
                                                    std::int64_t n_durations, std::int64_t n_locations,
                                                    std::int64_t budget) {
  if (crossings.size() < 4 || max_len < min_len) return {};
  const std::size_t N = static_cast<std::size_t>(std::max<std::int64_t>(2, n_durations));
  const std::size_t M = static_cast<std::size_t>(std::max<std::int64_t>(2, n_locations));
  std::vector<std::int64_t> durations;
  // Lengths are at least 1 frame. Truncation can map neighbouring steps to the same length, hence
  // the unique pass below.
  for (double d : linspace(keep_max(1.0, min_len), keep_max(1.0, max_len), N)) durations.push_back(trunc_int(d));
  std::sort(durations.begin(), durations.end());
  durations.erase(std::unique(durations.begin(), durations.end()), durations.end());

  const std::size_t last = crossings.size() - 1;
  std::vector<LoopCandidate> rows;
  for (const std::int64_t length : durations) {
    const std::int64_t span = sustain_end - length - sustain_start;
    // A length that fills the whole sustain is skipped too, as it leaves no room to move the
    // start.
    if (span <= 0) continue;
    for (double pos : linspace(static_cast<double>(sustain_start), static_cast<double>(sustain_end - length), M)) {
      // Both ends snap forward, and the end is sought from the snapped start. With crossings 100,
      // 210, 330, 450, a position of 150 and a length of 200, the start becomes 210, the end
      // target 410 and the end 450: a loop of 240 frames, so the limits must be tested again on
      // the real length. Past the last crossing both ends land on it, and end > start drops the
      // pair.
      const std::int64_t start = crossings[std::min(first_not_below(crossings, pos), last)];
      const std::int64_t end =
          crossings[std::min(first_not_below(crossings, static_cast<double>(start + length)), last)];
      const auto len = static_cast<double>(end - start);
      if (end > start && start >= sustain_start && end <= sustain_end && len >= min_len && len <= max_len)
        rows.push_back({start, end});
    }
  }
  if (rows.empty()) return {};
  // Neighbouring grid points often snap to the same pair; sorting puts the copies side by side for
  // unique.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const auto K = static_cast<std::int64_t>(rows.size());
  // Thins evenly over the sorted rows instead of cutting off the end: 10 rows with a budget of 5
  // give 0, 2.25, 4.5, 6.75, 9 and keep rows 0, 2, 4, 6 and 9. A budget of 0 or less keeps none.
  if (K > budget) {
    std::vector<std::int64_t> pick;
    if (budget > 0)
      for (double v : linspace(0.0, static_cast<double>(K - 1), static_cast<std::size_t>(budget)))
        pick.push_back(static_cast<std::int64_t>(std::floor(v)));
    pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
    std::vector<LoopCandidate> thinned;
    thinned.reserve(pick.size());
    for (auto i : pick) thinned.push_back(rows[static_cast<std::size_t>(i)]);
    rows = std::move(thinned);
  }
  return rows;
}

// Compares the RMS of a head and a tail window and asks for a smaller share of the region the more
// it decays. At 48000 Hz, a region of 96000 frames uses windows of 9600; a head of 0.5 against a
// tail of 0.25 is about 6 dB, so "moderate_decay" and a minimum of 57600 frames.
AdaptiveMinimum adaptive_auto_minimum(const ArrayView& audio, double sample_rate, double start_in, double end_in) {
  const FramesChannels fc = to_frames_channels(audio).fc;
  const auto frames = static_cast<std::int64_t>(fc.frames());
  const std::int64_t start = std::max<std::int64_t>(0, trunc_int(start_in));
  const std::int64_t end = std::min(frames, trunc_int(end_in));
  const std::int64_t length = std::max<std::int64_t>(0, end - start);
  if (length <= 0) return {trunc_int(0.2 * sample_rate), "strong_decay", 0.45};
  // A quarter of the region, at most 0.2 s but at least 32 frames. In a very short region the
  // window can reach beyond it, which is why the row bounds are clamped to the buffer.
  const std::int64_t window = std::max<std::int64_t>(32, std::min(length / 4, trunc_int(0.2 * sample_rate)));
  const auto clamp = [frames](std::int64_t v) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, frames));
  };
  const double head = rms(fc.rows(clamp(start), clamp(start + window)));
  const double tail = rms(fc.rows(clamp(std::max<std::int64_t>(0, end - window)), clamp(end)));
  // The small offsets keep the logarithm finite for silence, and a region that grows louder counts
  // as 0 dB, thus "stable".
  const double decay_db = keep_max(0.0, 20.0 * std::log10((head + 1e-12) / (tail + 1e-12)));
  AdaptiveMinimum out;
  if (decay_db <= 2.5) {
    out.decay_class = "stable";
    out.fraction = 0.75;
  } else if (decay_db <= 8.0) {
    out.decay_class = "moderate_decay";
    out.fraction = 0.6;
  } else {
    out.decay_class = "strong_decay";
    out.fraction = 0.45;
  }
  out.minimum = std::max(trunc_int(std::ceil(static_cast<double>(length) * out.fraction)),
                         trunc_int(std::ceil(0.2 * sample_rate)));
  return out;
}

AdaptiveMinimum adaptive_auto_minimum(const FramesChannels& fc, double sample_rate, double start, double end) {
  return adaptive_auto_minimum(ArrayView::of(fc), sample_rate, start, end);
}

// Takes each window's energy as a difference of running sums, so the cost doesn't grow with m. For
// 3, 4, 0 and m = 2 the sums are 0, 9, 25, 25 and the norms 5 and 4.
std::vector<double> sliding_norm(const SignalView& sig, std::size_t m) {
  if (m == 0) throw ValueError("window length must be at least 1");
  const std::size_t n = sig.size();
  if (m > n) return {};
  std::vector<double> c(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Squares in the signal's own precision, running sum in 64-bit.
    const double sq = sig.is_double() ? sig[i] * sig[i] : static_cast<double>(sig.f32(i) * sig.f32(i));
    c[i + 1] = c[i] + sq;
  }
  std::vector<double> out(n - m + 1);
  // The floor makes the smallest norm 1e-10, so ncc_search can divide by it and recognise silent
  // stretches by that same value.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::sqrt(keep_max(c[i + m] - c[i], 1e-20));
  return out;
}

// Cosine similarity of the template with every start from p_lo to p_hi inclusive; no mean is
// removed. Entry k of the curve belongs to start p_lo + k, so the offset is returned with it.
NccResult ncc_search(const SignalView& sig, const SignalView& templ, std::int64_t p_lo, std::int64_t p_hi) {
  if (templ.empty()) throw ValueError("the template must hold at least one sample");
  if (p_lo < 0) throw ValueError("the first start position must not be negative");
  const auto m = static_cast<std::int64_t>(templ.size());
  // The last start must leave room for the whole template: 1000 samples and a template of 100 cap
  // p_hi at 900. With p_lo = 200 the curve then has 701 entries.
  p_hi = std::min(p_hi, static_cast<std::int64_t>(sig.size()) - m);
  if (p_hi < p_lo) return {std::nullopt, p_lo};
  const SignalView seg = sig.slice(static_cast<std::size_t>(p_lo), static_cast<std::size_t>(p_hi + m));
  const std::vector<double> seg_d = seg.to_double(), templ_d = templ.to_double();
  const std::vector<double> corr = sliding_dot(seg_d, templ_d);
  const std::vector<double> norms = sliding_norm(seg, static_cast<std::size_t>(m));
  double tsq = 0.0;
  for (double v : templ_d) tsq += v * v;
  const double tnorm = keep_max(std::sqrt(tsq), 1e-12);
  std::vector<double> curve(corr.size());
  for (std::size_t k = 0; k < corr.size(); ++k) {
    double dot = corr[k];
    // Where the stretch is (nearly) silent its norm is floored at 1e-10, which
    // would blow the FFT's rounding noise up into a visible similarity; sum
    // those few products directly instead.
    if (norms[k] <= 1e-10) {
      dot = 0.0;
      for (std::size_t j = 0; j < templ_d.size(); ++j) dot += seg_d[k + j] * templ_d[j];
    }
    curve[k] = dot / (norms[k] * tnorm);
  }
  return {std::move(curve), p_lo};
}

// Picks greedily by falling value, ties to the lower index, skipping indices closer than min_dist
// to one already taken. For 0.9, 0.95, 0.2, 0.9 with k = 2, min_val 0.5 and min_dist 2, index 1
// goes first, 0 is too near, and 3 follows. The result is ordered by value, not position.
std::vector<std::int64_t> top_peaks(std::span<const double> ncc, std::int64_t k, double min_val,
                                    std::int64_t min_dist) {
  std::vector<std::int64_t> valid;
  for (std::size_t i = 0; i < ncc.size(); ++i)
    if (std::isfinite(ncc[i]) && ncc[i] >= min_val) valid.push_back(static_cast<std::int64_t>(i));
  if (valid.empty() || k <= 0) return {};
  const auto by_value = [&](std::int64_t a, std::int64_t b) {
    const double va = ncc[static_cast<std::size_t>(a)], vb = ncc[static_cast<std::size_t>(b)];
    return va != vb ? va > vb : a < b;
  };
  // Only the best 32 x k entries are sorted and examined. If they crowd around few places, fewer
  // than k peaks come back.
  const std::size_t pool = std::min(valid.size(), static_cast<std::size_t>(std::max(32 * k, k)));
  if (valid.size() > pool) {
    std::nth_element(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(pool), valid.end(), by_value);
    valid.resize(pool);
  }
  std::sort(valid.begin(), valid.end(), by_value);
  std::vector<std::int64_t> peaks;
  for (const std::int64_t idx : valid) {
    bool far = true;
    for (const std::int64_t p : peaks)
      if (std::llabs(idx - p) < min_dist) {
        far = false;
        break;
      }
    if (far) peaks.push_back(idx);
    if (static_cast<std::int64_t>(peaks.size()) >= k) break;
  }
  return peaks;
}

std::vector<std::int64_t> positive_crossings(const SignalView& sig, double start_in, double end_in) {
  // Starts at 1 because each test reads the sample before; the end is exclusive.
  const std::int64_t start = std::max<std::int64_t>(1, trunc_int(start_in));
  const std::int64_t end = std::min(static_cast<std::int64_t>(sig.size()), trunc_int(end_in));
  std::vector<std::int64_t> out;
  for (std::int64_t i = start; i < end; ++i) {
    const float prev = sig.f32(static_cast<std::size_t>(i - 1)), cur = sig.f32(static_cast<std::size_t>(i));
    // A zero counts as not positive, so -1, 0, 2, 3, 0, 1 gives 2 and 5: the first positive sample
    // after each rise. The list comes out ascending, as the grid's binary search requires.
    if (prev <= 0.0f && cur > 0.0f) out.push_back(i);
  }
  return out;
}

}  // namespace qm::analysis
