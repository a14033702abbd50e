#pragma once
// Real DFTs of any length for the pitch and loudness analyses, on FFTW3 in
// single and double precision. Plans are made under the process-wide planner
// lock; executing them needs none.
#include <complex>
#include <cstddef>
#include <memory>

namespace qm::analysis {

// One real DFT of length n with its own buffers: `input()` holds n values,
// `spectrum()` n / 2 + 1 bins. forward() transforms input into spectrum
// (unnormalised); inverse() transforms spectrum back into input, unscaled
// (the caller divides by n) and overwriting the spectrum.
template <typename T>
class RealDft {
 public:
  explicit RealDft(std::size_t n);
  ~RealDft();
  RealDft(const RealDft&) = delete;
  RealDft& operator=(const RealDft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  T* input() { return input_; }
  std::complex<T>* spectrum() { return spectrum_; }
  void forward();
  void inverse();

 private:
  void release();
  struct Plans;
  std::size_t n_;
  T* input_ = nullptr;
  std::complex<T>* spectrum_ = nullptr;
  std::unique_ptr<Plans> plans_;
};

// A DFT of length n from a small per-thread cache, so that the many frames of
// one analysis share their plans. The caller must not keep it across another
// analysis call of a different length; sharing ownership keeps an evicted one
// alive for its holder anyway.
template <typename T>
std::shared_ptr<RealDft<T>> cached_dft(std::size_t n);

extern template class RealDft<float>;
extern template class RealDft<double>;

}  // namespace qm::analysis
