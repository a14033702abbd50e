/*
 * Measures the harmonic partials of one windowed frame and reduces them to a fundamental and a
 * stiffness figure. frame_partials builds a dB spectrum, lets search_partials walk up the partial
 * numbers, then fits the result and drops outliers. The same fit also runs inside the walk,
 * because each accepted partial improves the guess of where the next one lies. Partial numbers,
 * frequencies and amplitudes travel as three parallel lists that must stay equally long.
 */
#include "analysis/pitch_partials.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "analysis/pitch_fft.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::analysis {

namespace {

constexpr int MAX_PARTIALS = 24;
constexpr double FIRST_TOLERANCE_CENTS = 80.0;
constexpr double LATER_TOLERANCE_CENTS = 45.0;
constexpr double ABOVE_FLOOR_DB = 25.0;
constexpr double BELOW_TOP_DB = 70.0;
constexpr double OUTLIER_CENTS = 15.0;
// At this cap partial 24 already lies at sqrt(1 + 0.01 * 576) = 2.6 times its harmonic place.
constexpr double MAX_INHARM = 0.01;

struct Partials {
  std::vector<double> ks, fs, amps;
};

// dB magnitudes of the 4x zero-padded spectrum; empty when no bin is above 0.
std::vector<double> padded_spectrum_db(std::span<const double> frame, std::span<const double> window) {
  const std::size_t n = frame.size();
  if (window.size() != n) throw ValueError("the window must be as long as the frame");
  auto dft = cached_dft<double>(4 * n);
  double* in = dft->input();
  for (std::size_t i = 0; i < n; ++i) in[i] = frame[i] * window[i];
  std::fill(in + n, in + 4 * n, 0.0);
  dft->forward();
  const std::complex<double>* spec = dft->spectrum();
  std::vector<double> db(dft->bins());
  bool any = false;
  for (std::size_t k = 0; k < db.size(); ++k) {
    const double mag = std::abs(spec[k]);
    any = any || mag > 0.0;
    // The small offset turns an exact zero into -240 dB instead of minus infinity, which would
    // spoil the interpolation later.
    db[k] = 20.0 * std::log10(mag + 1e-12);
  }
  if (!any) db.clear();
  return db;
}

// Counts the whole multiples of f_expected up to 0.45 of the rate: at 44100 Hz the limit is 19845
// Hz, so 4186 Hz gives 4 and 440 Hz gives 45, cut to 24. An expected pitch of 0 makes fmod NaN and
// ends as 0 partials.
std::int64_t partials_to_search(int sample_rate, double f_expected) {
  const double x = 0.45 * static_cast<double>(sample_rate);
  const double q = std::nearbyint((x - std::fmod(x, f_expected)) / f_expected);
  if (!std::isfinite(q)) return 0;
  return std::min<std::int64_t>(MAX_PARTIALS, static_cast<std::int64_t>(q));
}

// The partials of one frame in ascending number; the estimate of the
// fundamental follows each accepted partial so that later ones are sought
// where a stiff string puts them.
Partials search_partials(const std::vector<double>& mag_db, double bin_hz, double f_expected, std::int64_t k_max) {
  // The median serves as the noise floor, as a few strong peaks hardly move it. It is taken on a
  // copy because nth_element reorders, and the position in mag_db is the frequency.
  std::vector<double> sorted(mag_db);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double floor_db = sorted[sorted.size() / 2];
  const double top_db = *std::max_element(mag_db.begin(), mag_db.end());
  const auto bins = static_cast<std::int64_t>(mag_db.size());

  Partials p;
  double f_est = f_expected, inharm = 0.0;
  for (std::int64_t k = 1; k <= k_max; ++k) {
    const double kd = static_cast<double>(k);
    // With B = 0.001 and 100 Hz, partial 10 is expected at 1048.8 Hz, 82 cents above 1000 Hz and
    // so outside a 45 cent window around the plain harmonic.
    const double predicted = (kd * f_est) * std::sqrt(1.0 + (inharm * kd) * kd);
    const double tol = p.ks.size() < 2 ? FIRST_TOLERANCE_CENTS : LATER_TOLERANCE_CENTS;
    const double lo_f = std::floor(predicted * std::exp2(-tol / 1200.0) / bin_hz);
    const double hi_f = std::ceil(predicted * std::exp2(tol / 1200.0) / bin_hz);
    if (!std::isfinite(lo_f) || !std::isfinite(hi_f)) continue;
    const auto lo_raw = static_cast<std::int64_t>(lo_f);
    const auto hi_raw = static_cast<std::int64_t>(hi_f);
    const std::int64_t lo = std::max<std::int64_t>(1, lo_raw);
    // Keeping lo at 1 or more and hi at bins - 2 or less lets the peak's two neighbours be read
    // without a bounds test.
    const std::int64_t hi = std::min<std::int64_t>(bins - 2, std::max(hi_raw, lo_raw + 2));
    if (hi <= lo) continue;
    const std::int64_t idx = lo + static_cast<std::int64_t>(argmax(std::span<const double>(mag_db).subspan(
                                      static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo + 1))));
    // A maximum on the edge of the window is usually the flank of a peak outside it, so this
    // partial is skipped and the walk goes on.
    if (idx <= lo || idx >= hi) continue;
    const double a = mag_db[static_cast<std::size_t>(idx - 1)];
    const double b = mag_db[static_cast<std::size_t>(idx)];
    const double c = mag_db[static_cast<std::size_t>(idx + 1)];
    if (b < floor_db + ABOVE_FLOOR_DB || b < top_db - BELOW_TOP_DB) continue;
    const double denom = (a - 2.0 * b) + c;
    // Vertex of the parabola through the three dB values: -3, 0, -1 give delta 0.25 bin and a peak
    // 0.125 dB above the middle one.
    double delta = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
    delta = std::clamp(delta, -0.5, 0.5);
    const double freq = (static_cast<double>(idx) + delta) * bin_hz;
    const double amp = std::pow(10.0, (b - 0.25 * (a - c) * delta) / 20.0);
    p.ks.push_back(kd);
    p.fs.push_back(freq);
    p.amps.push_back(amp);
    if (p.ks.size() >= 2) {
      const StiffStringFit fit = fit_stiff_string(p.ks, p.fs, p.amps);
      inharm = fit.inharm;
      // The fit answers the first partial, f0 sqrt(1 + B), while the prediction above needs f0
      // itself.
      f_est = fit.f1 / std::sqrt(1.0 + inharm);
    } else {
      f_est = freq / kd;
    }
  }
  return p;
}

}  // namespace

std::int64_t pow2_at_least(double value) {
  const double v = value > 2.0 ? value : 2.0;
  const double e = std::ceil(std::log2(v));
  // Written as a negated test so that an infinite value is refused too; the shift below must stay
  // inside a signed 64-bit integer.
  if (!(e < 62.0)) throw ValueError("size too large for a power of two");
  return std::int64_t{1} << static_cast<int>(e);
}

std::vector<double> blackman_harris(std::size_t n) {
  std::vector<double> w(n);
  const double denom = std::max(1.0, static_cast<double>(n) - 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / denom;
    w[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
  }
  return w;
}

// Needs non-zero partial numbers and weights with a sum above zero, since it divides by both.
StiffStringFit fit_stiff_string(std::span<const double> ks, std::span<const double> fs, std::span<const double> ws) {
  const std::size_t m = ks.size();
  if (m == 0 || fs.size() != m || ws.size() != m)
    throw ValueError("a fit needs partials with one frequency and weight each");
  std::vector<double> per_k(m);
  for (std::size_t i = 0; i < m; ++i) per_k[i] = fs[i] / ks[i];
  const double wsum = std::accumulate(ws.begin(), ws.end(), 0.0);
  const auto [kmin, kmax] = std::minmax_element(ks.begin(), ks.end());
  if (m >= 4 && *kmax - *kmin >= 3.0) {
    double xm = 0.0, ym = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double u = ws[i] / wsum;
      xm += u * ks[i] * ks[i];
      ym += u * per_k[i] * per_k[i];
    }
    double var = 0.0, cov = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const double u = ws[i] / wsum;
      const double dx = ks[i] * ks[i] - xm;
      var += u * dx * dx;
      cov += u * dx * (per_k[i] * per_k[i] - ym);
    }
    const double b = var > 0.0 ? cov / var : 0.0;
    // The line is y = a + b k^2 with a = f0^2 and b = f0^2 B, so a = 10000 and b = 10 mean f0 =
    // 100 Hz and B = 0.001.
    const double a = ym - b * xm;
    if (a > 0.0 && b > 0.0) {
      const double inharm = std::min(b / a, MAX_INHARM);
      return {std::sqrt(a) * std::sqrt(1.0 + inharm), inharm};
    }
  }
  double num = 0.0;
  for (std::size_t i = 0; i < m; ++i) num += ws[i] * per_k[i];
  return {num / wsum, 0.0};
}

std::optional<FramePartials> frame_partials(std::span<const double> frame, int sample_rate, double f_expected,
                                            std::span<const double> window) {
  if (frame.empty()) return std::nullopt;
  const std::vector<double> mag_db = padded_spectrum_db(frame, window);
  if (mag_db.empty()) return std::nullopt;
  const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(4 * frame.size());
  const std::int64_t k_max = partials_to_search(sample_rate, f_expected);
  if (k_max < 1) return std::nullopt;

  Partials p = search_partials(mag_db, bin_hz, f_expected, k_max);
  // One lone partial counts only as the fundamental; a single higher one is too little evidence
  // for the pitch.
  if (p.ks.empty() || (p.ks.size() == 1 && p.ks[0] != 1.0)) return std::nullopt;

  StiffStringFit fit = fit_stiff_string(p.ks, p.fs, p.amps);
  if (p.ks.size() >= 4) {
    const double f0 = fit.f1 / std::sqrt(1.0 + fit.inharm);
    Partials kept;
    for (std::size_t i = 0; i < p.ks.size(); ++i) {
      const double model = (p.ks[i] * f0) * std::sqrt(1.0 + fit.inharm * p.ks[i] * p.ks[i]);
      if (std::fabs(1200.0 * std::log2(p.fs[i] / model)) <= OUTLIER_CENTS) {
        kept.ks.push_back(p.ks[i]);
        kept.fs.push_back(p.fs[i]);
        kept.amps.push_back(p.amps[i]);
      }
    }
    // The second fit runs only if something was dropped and two or more partials remain; otherwise
    // the first fit stands. With two or three left it falls back to the weighted mean and B = 0.
    if (kept.ks.size() >= 2 && kept.ks.size() < p.ks.size()) {
      p = std::move(kept);
      fit = fit_stiff_string(p.ks, p.fs, p.amps);
    }
  }
  return FramePartials{fit.f1, fit.inharm, p.ks.size(), std::accumulate(p.amps.begin(), p.amps.end(), 0.0)};
}

}  // namespace qm::analysis
