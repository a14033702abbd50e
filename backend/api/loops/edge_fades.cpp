/*
 * Copies one or two dimensional audio of any listed sample type into packed 32-bit floats, then
 * scales the start and end of each row by raised-cosine gains. The strided input is read once,
 * through read, and both fades work on the packed copy, so the input is left untouched. One gain
 * table per fade serves every row, which keeps the channels in step.
 */
#include "api/loops/edge_fades.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "common/errors.hpp"
#include "common/numeric.hpp"

namespace qm::api {

namespace {

// The offset counts elements of T, not bytes, because it indexes the typed pointer.
template <typename T>
float element(const void* data, std::ptrdiff_t offset) {
  return static_cast<float>(static_cast<const T*>(data)[offset]);
}

float read(const analysis::ArrayView& a, std::ptrdiff_t offset) {
  using analysis::SampleType;
  switch (a.type) {
    case SampleType::Float32: return element<float>(a.data, offset);
    case SampleType::Float64: return element<double>(a.data, offset);
    case SampleType::Int8: return element<std::int8_t>(a.data, offset);
    case SampleType::Int16: return element<std::int16_t>(a.data, offset);
    case SampleType::Int32: return element<std::int32_t>(a.data, offset);
    case SampleType::Int64: return element<std::int64_t>(a.data, offset);
    case SampleType::UInt8: return element<std::uint8_t>(a.data, offset);
    case SampleType::UInt16: return element<std::uint16_t>(a.data, offset);
    case SampleType::UInt32: return element<std::uint32_t>(a.data, offset);
  }
  // Reached only by a type value outside the cases above, which reads as silence.
  return 0.0f;
}

// Raised-cosine gains over `count` angles from `from` to `to`, both ends
// included, in 32-bit floats.
std::vector<float> ramp(std::int64_t count, double from, double to) {
  const std::vector<double> angles = linspace(from, to, static_cast<std::size_t>(count));
  std::vector<float> gains;
  gains.reserve(angles.size());
  // Three angles from 0 to pi give gains of 0, 0.5 and 1.
  for (double angle : angles) gains.push_back(0.5f * (1.0f - std::cos(static_cast<float>(angle))));
  return gains;
}

}  // namespace

FadedAudio apply_edge_fades(const analysis::ArrayView& audio, double sample_rate, double fade_in_ms,
                            double fade_out_ms) {
  if (audio.shape.empty() || audio.shape.size() > 2) throw ValueError("Audio must be 1D or 2D.");
  const std::size_t rows = audio.shape.size() == 2 ? audio.shape[0] : 1;
  const std::size_t n = audio.shape.back();
  // Empty strides mean tightly packed rows: n elements from row to row, 1 from frame to frame. In
  // 1D audio with strides the row step is 0, as only row 0 exists.
  const std::ptrdiff_t row_stride = audio.strides.empty() ? static_cast<std::ptrdiff_t>(n)
                                                          : (audio.shape.size() == 2 ? audio.strides[0] : 0);
  const std::ptrdiff_t col_stride = audio.strides.empty() ? 1 : audio.strides.back();

  FadedAudio out;
  out.shape = audio.shape;
  out.samples.resize(rows * n);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t f = 0; f < n; ++f)
      out.samples[r * n + f] =
          read(audio, static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(f) * col_stride);
  // This comes before the finite check, so very short audio returns even when a fade length is not
  // finite.
  if (n < 8) return out;

  const auto half = static_cast<std::int64_t>(n / 2);
  const double in_frames = sample_rate * fade_in_ms / 1000.0;
  const double out_frames = sample_rate * fade_out_ms / 1000.0;
  // A NaN would fail both comparisons in frames_of and reach the integer cast, which is undefined
  // for it.
  if (!std::isfinite(in_frames) || !std::isfinite(out_frames)) throw ValueError("fade lengths must be finite");
  // Truncated, held to half the frames; a length of 0 or below fades nothing.
  auto frames_of = [half](double x) -> std::int64_t {
    const double t = std::trunc(x);
    // Comparing as doubles before the cast keeps huge lengths from overflowing. At 44100 Hz, 2 ms
    // is 88.2 frames and becomes 88; 10 ms is 441, cut to 300 when the audio has 600 frames.
    return t >= static_cast<double>(half) ? half : t <= 0.0 ? 0 : static_cast<std::int64_t>(t);
  };
  const std::int64_t fi = frames_of(in_frames);
  const std::int64_t fo = frames_of(out_frames);
  if (fi > 0) {
    const std::vector<float> gains = ramp(fi, 0.0, std::numbers::pi);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::int64_t k = 0; k < fi; ++k)
        out.samples[r * n + static_cast<std::size_t>(k)] *= gains[static_cast<std::size_t>(k)];
  }
  if (fo > 0) {
    // The angles run backwards, so the gain falls from 1 to 0 on the very last frame.
    const std::vector<float> gains = ramp(fo, std::numbers::pi, 0.0);
    // Cannot wrap below zero, since fo is at most half of n: 1000 frames with a fade of 441 start
    // at 559.
    const std::size_t first = n - static_cast<std::size_t>(fo);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::int64_t k = 0; k < fo; ++k)
        out.samples[r * n + first + static_cast<std::size_t>(k)] *= gains[static_cast<std::size_t>(k)];
  }
  return out;
}

}  // namespace qm::api
