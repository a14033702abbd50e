/*
 * Measures how fast the spectral centroid of a signal moves across a loop candidate and turns fast
 * movement into a ranking penalty. The trajectory is built once over a search range, and many
 * candidates can then query it, since each slope needs only differences of running sums. Without a
 * trajectory, drift and penalty are both 0.
 */
#include "analysis/loop_drift.hpp"

#include <algorithm>
#include <numbers>

#include "analysis/loop_fft.hpp"

namespace qm::analysis {

Json CentroidTrajectory::to_json() const {
  Json out = Json::object();
  out["win"] = win;
  out["starts"] = starts;
  out["st"] = st;
  out["sc"] = sc;
  out["stt"] = stt;
  out["stc"] = stc;
  return out;
}

// Windows last 0.1 s and start every 0.05 s, so they overlap by half: 4410 and 2205 frames at
// 44100 Hz.
std::optional<CentroidTrajectory> auto_centroid_trajectory(const SignalView& sig, double sample_rate, double start,
                                                           double end) {
  const std::int64_t win = std::max<std::int64_t>(256, trunc_int(0.1 * sample_rate));
  const std::int64_t hop = std::max<std::int64_t>(128, trunc_int(0.05 * sample_rate));
  const std::int64_t lo = std::max<std::int64_t>(0, trunc_int(start));
  const std::int64_t hi = std::min(static_cast<std::int64_t>(sig.size()), trunc_int(end));
  CentroidTrajectory traj;
  traj.win = win;
  // Starts ascend, which the binary searches of the drift query rely on.
  for (std::int64_t p = lo; p <= hi - win; p += hop) traj.starts.push_back(p);
  if (traj.starts.size() < 3) return std::nullopt;

  const std::size_t n = static_cast<std::size_t>(win);
  const std::size_t bins = n / 2 + 1;
  // The frequencies of a real FFT of `win` points at spacing 1 / rate.
  const double bin_step = 1.0 / (static_cast<double>(win) * (1.0 / sample_rate));
  std::vector<double> freqs(bins), window(n), frame(n);
  for (std::size_t k = 0; k < bins; ++k) freqs[k] = static_cast<double>(k) * bin_step;
  for (std::size_t i = 0; i < n; ++i)
    window[i] = n > 1
                    ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1))
                    : 1.0;

  RealFftMagnitudes fft(n);
  double st = 0.0, sc = 0.0, stt = 0.0, stc = 0.0;
  for (const std::int64_t p : traj.starts) {
    for (std::size_t i = 0; i < n; ++i) frame[i] = sig[static_cast<std::size_t>(p) + i] * window[i];
    const auto& mags = fft(frame);
    double weighted = 0.0, total = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
      weighted += mags[k] * freqs[k];
      total += mags[k];
    }
    // The tiny addend makes a silent window yield centroid 0 instead of 0 / 0.
    const double c = weighted / (total + 1e-12);
    const double t = static_cast<double>(p - traj.starts[0]) / sample_rate;
    st += t;
    sc += c;
    stt += t * t;
    stc += t * c;
    traj.st.push_back(st);
    traj.sc.push_back(sc);
    traj.stt.push_back(stt);
    traj.stc.push_back(stc);
  }
  return traj;
}

double auto_drift_hz_per_s(const CentroidTrajectory* traj, double s, double e) {
  if (traj == nullptr) return 0.0;
  const auto& starts = traj->starts;
  // A window counts only if it ends by e, hence the subtraction. With starts every 2205 frames, s
  // = 0 and e = 11025 give ei = 6615 and four windows.
  const std::int64_t si = trunc_int(s), ei = trunc_int(e) - traj->win;
  const auto a = static_cast<std::int64_t>(std::lower_bound(starts.begin(), starts.end(), si) - starts.begin());
  const auto b = static_cast<std::int64_t>(std::upper_bound(starts.begin(), starts.end(), ei) - starts.begin()) - 1;
  const std::int64_t n = b - a + 1;
  // This also catches empty or reversed ranges, and must come before the sums are indexed with a
  // and b.
  if (n < 3) return 0.0;
  auto seg = [&](const std::vector<double>& sums) {
    const double before = a == 0 ? 0.0 : sums[static_cast<std::size_t>(a - 1)];
    return sums[static_cast<std::size_t>(b)] - before;
  };
  const double st = seg(traj->st), sc = seg(traj->sc), stt = seg(traj->stt), stc = seg(traj->stc);
  const double nn = static_cast<double>(n);
  // This is the usual least-squares denominator; it approaches zero when the window times hardly
  // differ, where no slope can be determined.
  const double denom = nn * stt - st * st;
  if (denom <= 1e-09) return 0.0;
  return std::fabs(nn * stc - st * sc) / denom;
}

double auto_drift_penalty(const CentroidTrajectory* traj, double s, double e) {
  // Drift up to 40 Hz/s costs nothing; 60 Hz/s costs 0.2 * 0.5 = 0.1.
  const double drift = auto_drift_hz_per_s(traj, s, e);
  return AUTO_DRIFT_WEIGHT * keep_max(0.0, drift / AUTO_DRIFT_KNEE_HZ_PER_S - 1.0);
}

}  // namespace qm::analysis
