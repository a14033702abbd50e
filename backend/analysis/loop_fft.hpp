#pragma once
// FFT routines of the loop analysis, on FFTW3 in double precision.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/fftw_lock.hpp"

namespace qm::analysis {

// The process-wide FFTW planner lock, under the name older callers use.
inline std::mutex& fftw_planner_mutex() { return qm::fftw_planner_mutex(); }

// The smallest power of two not below n (1 for n <= 1).
std::size_t next_pow2(std::size_t n);

// Linear (not circular) autocorrelation: entry L is the sum over i of
// x[i] * x[i + L], for L = 0 .. size - 1, through a real FFT whose length is
// 2 raised to the bit length of 2 * size - 1.
std::vector<double> linear_autocorrelation(std::span<const double> x);

// Sliding dot products of a template along a segment: entry k is the sum over
// j < m of seg[k + j] * templ[j], k = 0 .. len(seg) - m, through real FFTs of
// power-of-two length. Empty when the template is longer than the segment.
std::vector<double> sliding_dot(std::span<const double> seg, std::span<const double> templ);

// Magnitudes of the real FFT of fixed length n (n / 2 + 1 bins). One plan,
// reused for every window; not shared between threads.
class RealFftMagnitudes {
 public:
  explicit RealFftMagnitudes(std::size_t n);
  ~RealFftMagnitudes();
  RealFftMagnitudes(const RealFftMagnitudes&) = delete;
  RealFftMagnitudes& operator=(const RealFftMagnitudes&) = delete;

  std::size_t size() const { return n_; }
  // `input` holds n values; the result holds n / 2 + 1 magnitudes.
  const std::vector<double>& operator()(std::span<const double> input);

 private:
  struct Impl;
  std::size_t n_;
  std::unique_ptr<Impl> impl_;
  std::vector<double> mags_;
};

}  // namespace qm::analysis
