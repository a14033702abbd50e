/*
 * Runs real FFTs in both precisions through one template, and keeps recently used ones per thread
 * so that repeated frames skip planning. Api picks the FFTW functions for the sample type, RealDft
 * owns two aligned buffers and the two plans bound to them, and cached_dft hands out shared
 * instances. A caller fills one buffer, executes a plan and reads the other buffer. Creating and
 * destroying plans goes through the shared planner mutex; executing does not.
 */
#include "analysis/pitch_fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <list>
#include <mutex>

#include "common/errors.hpp"
#include "common/fftw_lock.hpp"

namespace qm::analysis {

namespace {

// 67,108,864 points at most, which also keeps the casts to FFTW's int length in range.
constexpr std::size_t MAX_DFT_SIZE = std::size_t{1} << 26;
constexpr std::size_t CACHED_DFTS_PER_THREAD = 6;
// Points a thread keeps planned beyond the newest DFT, so that the long
// transforms of fine tuning do not stay around in every worker thread.
constexpr std::size_t CACHED_POINTS_PER_THREAD = std::size_t{1} << 18;

// Left undefined on purpose of the lookup: a sample type without a specialisation below fails to
// compile. Memory and plans of one precision must go back to the same precision's functions.
template <typename T>
struct Api;

template <>
struct Api<double> {
  using plan = fftw_plan;
  static double* alloc_real(std::size_t n) { return fftw_alloc_real(n); }
  static std::complex<double>* alloc_complex(std::size_t n) {
    // std::complex has the same layout as FFTW's two-element complex type, so the pointer can be
    // reinterpreted without a copy.
    return reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(n));
  }
  static void free(void* p) { fftw_free(p); }
  static plan r2c(std::size_t n, double* in, std::complex<double>* out) {
    return fftw_plan_dft_r2c_1d(static_cast<int>(n), in, reinterpret_cast<fftw_complex*>(out), FFTW_ESTIMATE);
  }
  static plan c2r(std::size_t n, std::complex<double>* in, double* out) {
    return fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(in), out, FFTW_ESTIMATE);
  }
  static void execute(plan p) { fftw_execute(p); }
  static void destroy(plan p) { fftw_destroy_plan(p); }
};

template <>
struct Api<float> {
  using plan = fftwf_plan;
  static float* alloc_real(std::size_t n) { return fftwf_alloc_real(n); }
  static std::complex<float>* alloc_complex(std::size_t n) {
    return reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(n));
  }
  static void free(void* p) { fftwf_free(p); }
  static plan r2c(std::size_t n, float* in, std::complex<float>* out) {
    return fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, reinterpret_cast<fftwf_complex*>(out), FFTW_ESTIMATE);
  }
  static plan c2r(std::size_t n, std::complex<float>* in, float* out) {
    return fftwf_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(in), out, FFTW_ESTIMATE);
  }
  static void execute(plan p) { fftwf_execute(p); }
  static void destroy(plan p) { fftwf_destroy_plan(p); }
};

}  // namespace

template <typename T>
struct RealDft<T>::Plans {
  typename Api<T>::plan fwd = nullptr;
  typename Api<T>::plan inv = nullptr;
};

template <typename T>
RealDft<T>::RealDft(std::size_t n) : n_(n) {
  if (n == 0) throw ValueError("DFT length must be positive");
  if (n > MAX_DFT_SIZE) throw ValueError("signal too long for one DFT");
  input_ = Api<T>::alloc_real(n);
  spectrum_ = Api<T>::alloc_complex(n / 2 + 1);
  plans_ = std::make_unique<Plans>();
  if (input_ && spectrum_) {
    // FFTW_ESTIMATE plans without touching the buffers, which every use
    // fills first anyway.
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    plans_->fwd = Api<T>::r2c(n, input_, spectrum_);
    plans_->inv = Api<T>::c2r(n, spectrum_, input_);
  }
  // The planner lock has ended with the block above, which matters because release() takes the
  // same mutex. The call is needed here since a constructor that throws never reaches the
  // destructor.
  if (!input_ || !spectrum_ || !plans_->fwd || !plans_->inv) {
    release();
    throw RuntimeError("could not prepare a DFT of " + std::to_string(n) + " points");
  }
}

template <typename T>
RealDft<T>::~RealDft() {
  release();
}

// Copes with a half-built object: each plan and buffer is tested before it is freed and set to
// null afterwards, so a second call does nothing. The plans go before the buffers they point into.
template <typename T>
void RealDft<T>::release() {
  if (plans_ && (plans_->fwd || plans_->inv)) {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    if (plans_->fwd) Api<T>::destroy(plans_->fwd);
    if (plans_->inv) Api<T>::destroy(plans_->inv);
    plans_->fwd = nullptr;
    plans_->inv = nullptr;
  }
  if (input_) Api<T>::free(input_);
  if (spectrum_) Api<T>::free(spectrum_);
  input_ = nullptr;
  spectrum_ = nullptr;
}

template <typename T>
void RealDft<T>::forward() {
  Api<T>::execute(plans_->fwd);
}

template <typename T>
void RealDft<T>::inverse() {
  Api<T>::execute(plans_->inv);
}

// The list runs from most to least recently used. Two holders of the same length on one thread get
// the same object, so they also share its buffers and overwrite each other's data.
template <typename T>
std::shared_ptr<RealDft<T>> cached_dft(std::size_t n) {
  thread_local std::list<std::shared_ptr<RealDft<T>>> cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if ((*it)->size() == n) {
      cache.splice(cache.begin(), cache, it);
      return cache.front();
    }
  }
  auto dft = std::make_shared<RealDft<T>>(n);
  cache.push_front(dft);
  std::size_t points = 0;
  for (const auto& d : cache) points += d->size();
  // The newest entry sits at the front and is never dropped. Example: 200000 (oldest) and 100000
  // points are cached and 1024 is added; 301024 exceeds 262144 + 1024, so the oldest goes and
  // 101024 points remain.
  while (cache.size() > 1 && (cache.size() > CACHED_DFTS_PER_THREAD || points > CACHED_POINTS_PER_THREAD + n)) {
    points -= cache.back()->size();
    cache.pop_back();
  }
  return dft;
}

// The member definitions live in this source file, so only the types instantiated here can be
// linked from elsewhere.
template class RealDft<float>;
template class RealDft<double>;
template std::shared_ptr<RealDft<float>> cached_dft<float>(std::size_t);
template std::shared_ptr<RealDft<double>> cached_dft<double>(std::size_t);

}  // namespace qm::analysis
