/*
 * Copies channel-first audio into a new 32-bit float buffer and shapes its two edges with
 * half-cosine gains, leaving the input untouched. A length in milliseconds becomes a frame count,
 * the count becomes a row of angles, and the angles become gains multiplied into the channels.
 */
#include "api/edge_fades.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qm::api {

namespace {

// Evenly spaced float angles from `from` to `to`, both ends exact.
std::vector<float> angles(std::size_t count, float from, float to) {
  std::vector<float> out(count);
  // One angle has no interval, and the step below would divide by zero.
  if (count == 1) {
    out[0] = from;
    return out;
  }
  const double step = (static_cast<double>(to) - from) / static_cast<double>(count - 1);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(from + step * static_cast<double>(k));
  out[count - 1] = to;
  return out;
}

std::size_t fade_frames(double rate, double ms, std::size_t half) {
  const double frames = std::trunc(rate * ms / 1000.0);
  // The negated test also turns a NaN length into 0. At 44100 Hz, 2 ms is 88.2 and gives 88
  // frames.
  if (!(frames > 0)) return 0;
  // Capped before the cast, since a double too large for size_t has no defined conversion. The
  // limit of half the frames keeps the two fades from overlapping.
  return std::min(static_cast<std::size_t>(std::min(frames, 9.0e15)), half);
}

}  // namespace

template <typename T>
AudioBuffer<float> apply_edge_fades(const AudioBuffer<T>& audio, double sample_rate, double fade_in_ms,
                                    double fade_out_ms) {
  AudioBuffer<float> out(audio.channels(), audio.frames());
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto src = audio.channel(c);
    auto dst = out.channel(c);
    for (std::size_t f = 0; f < src.size(); ++f) dst[f] = static_cast<float>(src[f]);
  }
  const std::size_t n = audio.frames();
  if (n < 8) return out;
  const float pi = static_cast<float>(M_PI);
  const std::size_t fi = fade_frames(sample_rate, fade_in_ms, n / 2);
  const std::size_t fo = fade_frames(sample_rate, fade_out_ms, n / 2);
  const auto gains = [](const std::vector<float>& theta) {
    std::vector<float> g(theta.size());
    for (std::size_t k = 0; k < theta.size(); ++k) g[k] = 0.5f * (1.0f - std::cos(theta[k]));
    return g;
  };
  // Five angles from 0 to pi give the gains 0, 0.146, 0.5, 0.854 and 1.
  const std::vector<float> in_gain = fi ? gains(angles(fi, 0.0f, pi)) : std::vector<float>();
  const std::vector<float> out_gain = fo ? gains(angles(fo, pi, 0.0f)) : std::vector<float>();
  for (std::size_t c = 0; c < out.channels(); ++c) {
    auto row = out.channel(c);
    for (std::size_t k = 0; k < fi; ++k) row[k] *= in_gain[k];
    for (std::size_t k = 0; k < fo; ++k) row[n - fo + k] *= out_gain[k];
  }
  return out;
}

// The template body is visible only here, so a sample type needs an instantiation below to link
// from elsewhere.
template AudioBuffer<float> apply_edge_fades(const AudioBuffer<float>&, double, double, double);
template AudioBuffer<float> apply_edge_fades(const AudioBuffer<double>&, double, double, double);
template AudioBuffer<float> apply_edge_fades(const AudioBuffer<std::int16_t>&, double, double, double);
template AudioBuffer<float> apply_edge_fades(const AudioBuffer<std::int32_t>&, double, double, double);

}  // namespace qm::api
