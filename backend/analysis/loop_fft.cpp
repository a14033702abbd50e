/*
 * Computes autocorrelations, sliding dot products and magnitude spectra with FFTW real transforms.
 * The two correlation functions zero-pad to a power of two, combine spectra, transform back and
 * divide by n, because FFTW leaves its inverse unscaled. Plans are made and destroyed under the
 * planner mutex, while fftw_execute runs outside it.
 */
#include "analysis/loop_fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/errors.hpp"

namespace qm::analysis {

namespace {

struct Buffers {
  double* real = nullptr;
  fftw_complex* spec = nullptr;
  explicit Buffers(std::size_t n) {
    real = fftw_alloc_real(n);
    // A real input has a mirrored spectrum, so n / 2 + 1 bins hold it all.
    spec = fftw_alloc_complex(n / 2 + 1);
    if (!real || !spec) {
      // A constructor that throws gets no destructor call, so a lone successful allocation is
      // freed here.
      release();
      throw RuntimeError("out of memory for an FFT buffer");
    }
  }
  ~Buffers() { release(); }
  void release() {
    if (real) fftw_free(real);
    if (spec) fftw_free(spec);
    real = nullptr;
    spec = nullptr;
  }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
};

struct Plan {
  fftw_plan p = nullptr;
  Plan(fftw_plan plan) : p(plan) {
    if (!p) throw RuntimeError("FFTW could not make a plan");
  }
  ~Plan() {
    // In FFTW only execution may run concurrently; destroying a plan needs the same lock as making
    // one.
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    fftw_destroy_plan(p);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

fftw_plan make_r2c(std::size_t n, Buffers& b) {
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  // The plan keeps these two pointers, so b must outlive it. Callers run check_fft_size first,
  // which keeps n within int.
  return fftw_plan_dft_r2c_1d(static_cast<int>(n), b.real, b.spec, FFTW_ESTIMATE);
}
fftw_plan make_c2r(std::size_t n, Buffers& b) {
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  return fftw_plan_dft_c2r_1d(static_cast<int>(n), b.spec, b.real, FFTW_ESTIMATE);
}

std::size_t bit_length(std::size_t v) {
  std::size_t bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

void check_fft_size(std::size_t n) {
  if (n > static_cast<std::size_t>(1) << 30) throw ValueError("signal too long for one FFT");
}
}  // namespace

std::size_t next_pow2(std::size_t n) {
  if (n <= 1) return 1;
  // Using n - 1 maps exact powers to themselves: 8 gives bit_length(7) = 3 and so 8, while 9 gives
  // 4 bits and so 16.
  return static_cast<std::size_t>(1) << bit_length(n - 1);
}

std::vector<double> linear_autocorrelation(std::span<const double> x) {
  const std::size_t size = x.size();
  if (size == 0) return {};
  // The padding keeps wrapped products out of lags below size: 4 samples give bit_length(7) = 3,
  // so n = 8.
  const std::size_t n = static_cast<std::size_t>(1) << bit_length(2 * size - 1);
  check_fft_size(n);
  Buffers b(n);
  Plan fwd(make_r2c(n, b));
  Plan inv(make_c2r(n, b));
  std::copy(x.begin(), x.end(), b.real);
  std::fill(b.real + size, b.real + n, 0.0);
  fftw_execute(fwd.p);
  for (std::size_t k = 0; k < n / 2 + 1; ++k) {
    const double re = b.spec[k][0], im = b.spec[k][1];
    b.spec[k][0] = re * re + im * im;
    b.spec[k][1] = 0.0;
  }
  fftw_execute(inv.p);
  std::vector<double> out(size);
  const double scale = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < size; ++i) out[i] = b.real[i] * scale;
  return out;
}

std::vector<double> sliding_dot(std::span<const double> seg, std::span<const double> templ) {
  const std::size_t m = templ.size(), len = seg.size();
  if (m == 0 || m > len) return {};
  const std::size_t n = next_pow2(len + m - 1);
  check_fft_size(n);
  Buffers a(n), t(n);
  Plan fa(make_r2c(n, a));
  Plan ft(make_r2c(n, t));
  Plan inv(make_c2r(n, a));
  std::copy(seg.begin(), seg.end(), a.real);
  std::fill(a.real + len, a.real + n, 0.0);
  // Reversing the template turns convolution into sliding products, the first full overlap landing
  // at m - 1. Segment {1, 2, 3} with template {1, 2} convolves to {2, 5, 8, 3}, and the result is
  // {5, 8}.
  for (std::size_t j = 0; j < m; ++j) t.real[j] = templ[m - 1 - j];
  std::fill(t.real + m, t.real + n, 0.0);
  fftw_execute(fa.p);
  fftw_execute(ft.p);
  for (std::size_t k = 0; k < n / 2 + 1; ++k) {
    const double ar = a.spec[k][0], ai = a.spec[k][1];
    const double tr = t.spec[k][0], ti = t.spec[k][1];
    a.spec[k][0] = ar * tr - ai * ti;
    a.spec[k][1] = ar * ti + ai * tr;
  }
  fftw_execute(inv.p);
  const double scale = 1.0 / static_cast<double>(n);
  std::vector<double> out(len - m + 1);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = a.real[m - 1 + k] * scale;
  return out;
}

struct RealFftMagnitudes::Impl {
  Buffers buf;
  Plan plan;
  // Member order matters: buf must exist before the plan binds to it, and is destroyed after it.
  explicit Impl(std::size_t n) : buf(n), plan(make_r2c(n, buf)) {}
};

RealFftMagnitudes::RealFftMagnitudes(std::size_t n) : n_(n) {
  if (n == 0) throw ValueError("FFT length must be positive");
  check_fft_size(n);
  impl_ = std::make_unique<Impl>(n);
  mags_.resize(n / 2 + 1);
}

RealFftMagnitudes::~RealFftMagnitudes() = default;

// The returned reference is to mags_, so the next call overwrites the values.
const std::vector<double>& RealFftMagnitudes::operator()(std::span<const double> input) {
  if (input.size() != n_) throw ValueError("FFT input length does not match the plan");
  std::copy(input.begin(), input.end(), impl_->buf.real);
  fftw_execute(impl_->plan.p);
  for (std::size_t k = 0; k < mags_.size(); ++k) mags_[k] = std::hypot(impl_->buf.spec[k][0], impl_->buf.spec[k][1]);
  return mags_;
}

}  // namespace qm::analysis
