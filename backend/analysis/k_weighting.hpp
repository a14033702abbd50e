#pragma once
// The K-weighting of loudness measurement (a high shelf, then a high-pass),
// designed for any sample rate. Its output is the cascade's response from
// rest with the tail past a quarter second left out: at audio rates that tail
// is below what a double holds, so the two sections run over the signal; at
// rates where it still counts, the truncated response is applied by FFT
// overlap-add.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qm::analysis {

inline constexpr double SHELF_F0 = 1681.974450955533;
inline constexpr double SHELF_GAIN_DB = 3.999843853973347;
inline constexpr double SHELF_Q = 0.7071752369554196;
inline constexpr double HIGHPASS_F0 = 38.13547087602444;
inline constexpr double HIGHPASS_Q = 0.5003270373238773;
inline constexpr std::size_t K_WEIGHT_BLOCK = 131072;
// The highest rate a file may bring: the response and the transform grow
// with the rate, and the rate comes from outside.
inline constexpr double MAX_K_WEIGHT_RATE = 768000.0;

struct BiquadCoeffs {
  std::array<double, 3> b{};
  std::array<double, 3> a{};
};

struct KWeightingDesign {
  BiquadCoeffs shelf;
  BiquadCoeffs highpass;
};

// Bilinear transform with pre-warping; a rate of 0 is a ValueError.
KWeightingDesign k_weighting_coeffs(double sample_rate);

// One second-order section, direct form I from rest.
std::vector<double> biquad(std::span<const double> data, const BiquadCoeffs& coeffs);

// The cascade's impulse response, max(16, trunc(rate / 4)) samples, from a
// process-wide cache of the 16 most recently used rates.
std::shared_ptr<const std::vector<double>> k_impulse_response(double sample_rate);

// Filters a channel block by block, keeping the overlap between blocks, so
// that a long channel is weighted without a second copy of itself. The rate
// is cut to whole hertz; below 1 Hz or above MAX_K_WEIGHT_RATE it is a
// ValueError.
class KWeightStream {
 public:
  explicit KWeightStream(double sample_rate, std::size_t block = K_WEIGHT_BLOCK);
  ~KWeightStream();
  KWeightStream(const KWeightStream&) = delete;
  KWeightStream& operator=(const KWeightStream&) = delete;

  std::size_t block() const { return block_; }
  // The weighted values of the next `piece` (at most block() samples), as
  // they are once every later input is known: a response reaches only forward.
  void push(std::span<const double> piece, std::vector<double>& out);

 private:
  struct Impl;
  std::size_t block_;
  std::unique_ptr<Impl> impl_;
};

// The K-weighted copy of one channel, as long as the channel. An empty
// channel comes back empty whatever the rate.
std::vector<double> k_weight(std::span<const double> channel, double sample_rate, std::size_t block = K_WEIGHT_BLOCK);

}  // namespace qm::analysis
