#include "analysis/k_weighting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <numbers>
#include <utility>

#include "analysis/pitch_fft.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace qm::analysis {

namespace {

constexpr double SHELF_MID_EXPONENT = 0.4996667741545416;
constexpr std::size_t RESPONSE_CACHE_SIZE = 16;

std::size_t response_length(double sample_rate) {
  const double quarter = std::trunc(0.25 * sample_rate);
  return quarter > 16.0 ? static_cast<std::size_t>(quarter) : 16;
}

std::size_t bit_length(std::size_t v) {
  std::size_t bits = 0;
  for (; v; v >>= 1) ++bits;
  return bits;
}

class ResponseCache {
 public:
  std::shared_ptr<const std::vector<double>> find(double rate) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == rate) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }
  void insert(double rate, std::shared_ptr<const std::vector<double>> response) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == rate) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(rate, std::move(response));
    if (entries_.size() > RESPONSE_CACHE_SIZE) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<double, std::shared_ptr<const std::vector<double>>>> entries_;
};

ResponseCache& response_cache() {
  static ResponseCache cache;
  return cache;
}

double checked_rate(double sample_rate) {
  const double whole = std::trunc(sample_rate);
  if (!(whole >= 1.0 && whole <= MAX_K_WEIGHT_RATE))
    throw ValueError(
        fmt::format("Cannot K-weight audio at a sample rate of {} Hz: the rate must lie between 1 and {} Hz",
                    float_text(sample_rate), static_cast<long long>(MAX_K_WEIGHT_RATE)));
  return whole;
}

// One second-order section that keeps its state between pieces, with the
// direct form I from rest, so a channel cut into pieces is filtered as one.
struct Section {
  BiquadCoeffs c;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  void run(const double* in, double* out, std::size_t n) {
    const auto [b0, b1, b2] = c.b;
    const auto [a0, a1, a2] = c.a;
    for (std::size_t i = 0; i < n; ++i) {
      const double x0 = in[i];
      const double y0 = (b0 * x0 + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      out[i] = y0;
      x2 = x1;
      x1 = x0;
      y2 = y1;
      y1 = y0;
    }
  }
};

}  // namespace

KWeightingDesign k_weighting_coeffs(double sample_rate) {
  if (sample_rate == 0.0 || std::isnan(sample_rate)) throw ValueError("K-weighting needs a non-zero sample rate");
  const double fs = sample_rate;
  const double pi = std::numbers::pi;
  KWeightingDesign d;
  {
    const double k = std::tan(pi * SHELF_F0 / fs);
    const double vh = std::pow(10.0, SHELF_GAIN_DB / 20.0);
    const double vb = std::pow(vh, SHELF_MID_EXPONENT);
    const double a0 = 1.0 + k / SHELF_Q + k * k;
    d.shelf.b = {(vh + vb * k / SHELF_Q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / SHELF_Q + k * k) / a0};
    d.shelf.a = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / SHELF_Q + k * k) / a0};
  }
  {
    const double k = std::tan(pi * HIGHPASS_F0 / fs);
    const double a0 = 1.0 + k / HIGHPASS_Q + k * k;
    d.highpass.b = {1.0, -2.0, 1.0};
    d.highpass.a = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / HIGHPASS_Q + k * k) / a0};
  }
  return d;
}

std::vector<double> biquad(std::span<const double> data, const BiquadCoeffs& c) {
  std::vector<double> out(data.size());
  Section{c}.run(data.data(), out.data(), data.size());
  return out;
}

std::shared_ptr<const std::vector<double>> k_impulse_response(double sample_rate) {
  if (auto hit = response_cache().find(sample_rate)) return hit;
  const KWeightingDesign design = k_weighting_coeffs(sample_rate);
  std::vector<double> impulse(response_length(sample_rate), 0.0);
  impulse[0] = 1.0;
  auto response = std::make_shared<const std::vector<double>>(biquad(biquad(impulse, design.shelf), design.highpass));
  // Two threads may design the same rate at once; both results are equal.
  response_cache().insert(sample_rate, response);
  return response;
}

namespace {

// Whether the cascade run recursively gives the truncated response's output:
// true when the response has died away well before its last sample, so the
// part the truncation leaves out is below what a double of the output holds.
bool truncation_invisible(const std::vector<double>& h) {
  double peak = 0.0;
  for (double v : h) peak = std::max(peak, std::abs(v));
  const std::size_t from = h.size() - std::min<std::size_t>(h.size(), 64);
  for (std::size_t i = from; i < h.size(); ++i)
    if (!(std::abs(h[i]) <= peak * 1e-20)) return false;
  return true;
}

}  // namespace

// Two ways to the same output: the cascade run over the signal (the common
// case: audio rates, where the response has died away long before a quarter
// second, so leaving its tail out changes nothing a double holds), or, where
// the truncated tail still counts (very low rates), the truncated response
// convolved block by block through the FFT.
struct KWeightStream::Impl {
  bool recursive = false;
  Section shelf, highpass;
  std::shared_ptr<const std::vector<double>> h;
  std::unique_ptr<RealDft<double>> dft;
  std::vector<std::complex<double>> h_spectrum;
  std::vector<double> tail;  // contributions still owed to the next L - 1 outputs
  std::vector<double> stage;
  std::size_t spoiled = 0;  // outputs still owed to a non-finite sample

  Impl(double rate, std::shared_ptr<const std::vector<double>> response, std::size_t block) : h(std::move(response)) {
    recursive = truncation_invisible(*h);
    if (recursive) {
      const KWeightingDesign design = k_weighting_coeffs(rate);
      shelf.c = design.shelf;
      highpass.c = design.highpass;
      return;
    }
    const std::size_t size = std::size_t{1} << bit_length(block + h->size() - 2);
    dft = std::make_unique<RealDft<double>>(size);
    tail.assign(h->size() - 1, 0.0);
    double* in = dft->input();
    std::copy(h->begin(), h->end(), in);
    std::fill(in + h->size(), in + size, 0.0);
    dft->forward();
    h_spectrum.assign(dft->spectrum(), dft->spectrum() + dft->bins());
  }
};

KWeightStream::KWeightStream(double sample_rate, std::size_t block) : block_(block) {
  if (block == 0) throw ValueError("K-weighting blocks must hold at least one sample");
  const double rate = checked_rate(sample_rate);
  impl_ = std::make_unique<Impl>(rate, k_impulse_response(rate), block);
}

KWeightStream::~KWeightStream() = default;

void KWeightStream::push(std::span<const double> piece, std::vector<double>& out) {
  if (piece.size() > block_) throw ValueError("a K-weighting piece is longer than the block");
  Impl& s = *impl_;
  const std::size_t p = piece.size();
  if (s.recursive) {
    out.resize(p);
    // A non-finite sample spoils what the block convolution would: its whole
    // piece and the L - 1 outputs after it. Past those, only samples after
    // the piece reach the output, so the sections start again from rest.
    if (!std::all_of(piece.begin(), piece.end(), [](double v) { return std::isfinite(v); })) {
      std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
      s.shelf = Section{s.shelf.c};
      s.highpass = Section{s.highpass.c};
      s.spoiled = s.h->size() - 1;
      return;
    }
    s.stage.resize(p);
    s.shelf.run(piece.data(), s.stage.data(), p);
    s.highpass.run(s.stage.data(), out.data(), p);
    const std::size_t spoiled = std::min(s.spoiled, p);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(spoiled),
              std::numeric_limits<double>::quiet_NaN());
    s.spoiled -= spoiled;
    return;
  }
  const std::size_t size = s.dft->size();
  const std::size_t tail_len = s.tail.size();
  double* in = s.dft->input();
  std::copy(piece.begin(), piece.end(), in);
  std::fill(in + p, in + size, 0.0);
  s.dft->forward();
  std::complex<double>* spec = s.dft->spectrum();
  for (std::size_t k = 0; k < s.dft->bins(); ++k) spec[k] *= s.h_spectrum[k];
  s.dft->inverse();
  const double scale = 1.0 / static_cast<double>(size);
  // in[0 .. p + L - 1) now holds this piece's full convolution (unscaled).
  out.resize(p);
  for (std::size_t i = 0; i < p; ++i) out[i] = in[i] * scale + (i < tail_len ? s.tail[i] : 0.0);
  std::vector<double> next(tail_len);
  for (std::size_t j = 0; j < tail_len; ++j) {
    const double owed = p + j < tail_len ? s.tail[p + j] : 0.0;
    next[j] = in[p + j] * scale + owed;
  }
  s.tail.swap(next);
}

std::vector<double> k_weight(std::span<const double> channel, double sample_rate, std::size_t block) {
  if (channel.empty()) return {};
  KWeightStream stream(sample_rate, block);
  std::vector<double> out;
  out.reserve(channel.size());
  std::vector<double> piece;
  for (std::size_t start = 0; start < channel.size(); start += block) {
    stream.push(channel.subspan(start, std::min(block, channel.size() - start)), piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

}  // namespace qm::analysis
