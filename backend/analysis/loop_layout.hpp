#pragma once
// The loop engine's working layout and the small signal primitives that every
// loop analysis shares: frames-by-channels buffers, the layout record that
// hands results back in the caller's layout, the analysis channel, the coarse
// analysis signal, RMS and normalised correlation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/value.hpp"

namespace qm::analysis {

// ---------------------------------------------------------------------------
// Python-compatible scalar helpers used across the loop analysis.

// int() of a real: truncation toward zero; NaN and infinities are refused
// with a ValueError, as a conversion to a whole number cannot represent them.
std::int64_t trunc_int(double x);

// ---------------------------------------------------------------------------
// Frames-by-channels buffer: 32-bit samples, one row per frame, channel 0
// first within a row. A buffer either owns its samples (shared between copies
// of the handle, like an array reference) or borrows the caller's storage,
// which must then outlive every handle and view made from it.
class FramesChannels {
 public:
  FramesChannels() = default;
  FramesChannels(std::size_t frames, std::size_t channels, float fill = 0.0f);
  static FramesChannels owned(std::vector<float> samples, std::size_t frames, std::size_t channels);
  static FramesChannels borrowed(const float* samples, std::size_t frames, std::size_t channels);

  std::size_t frames() const { return frames_; }
  std::size_t channels() const { return channels_; }
  std::size_t size() const { return frames_ * channels_; }
  const float* data() const { return data_; }
  // Writable samples of an owned buffer; a borrowed buffer is read-only.
  float* mutable_data();
  bool is_borrowed() const { return !owner_ && frames_ * channels_ > 0; }

  float operator()(std::size_t frame, std::size_t channel) const { return data_[frame * channels_ + channel]; }
  float at(std::size_t frame, std::size_t channel) const;
  std::span<const float> frame(std::size_t f) const { return {data_ + f * channels_, channels_}; }
  // Frames [begin, end) as a handle on the same storage (no copy).
  FramesChannels rows(std::size_t begin, std::size_t end) const;
  // True when both handles stand for the very same samples (identity, not
  // equality: an equal copy is a different buffer).
  bool same_buffer(const FramesChannels& other) const;

 private:
  std::shared_ptr<std::vector<float>> owner_;
  const float* data_ = nullptr;
  std::size_t frames_ = 0;
  std::size_t channels_ = 0;
};

// ---------------------------------------------------------------------------
// A read-only one-dimensional signal: float or double samples with a stride,
// borrowed from its source. Reads widen to double unless asked for float.
class SignalView {
 public:
  SignalView() = default;
  SignalView(std::span<const float> s) : f_(s.data()), n_(s.size()) {}
  SignalView(std::span<const double> s) : d_(s.data()), n_(s.size()) {}
  SignalView(const std::vector<float>& s) : SignalView(std::span<const float>(s)) {}
  SignalView(const std::vector<double>& s) : SignalView(std::span<const double>(s)) {}
  static SignalView strided(const float* data, std::size_t size, std::size_t stride);

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool is_double() const { return d_ != nullptr; }
  double operator[](std::size_t i) const { return d_ ? d_[i * stride_] : static_cast<double>(f_[i * stride_]); }
  // The sample in 32-bit precision (a double sample is rounded to float).
  float f32(std::size_t i) const { return d_ ? static_cast<float>(d_[i * stride_]) : f_[i * stride_]; }
  // Samples [begin, end), clamped to the signal.
  SignalView slice(std::size_t begin, std::size_t end) const;
  std::vector<double> to_double() const;
  std::vector<float> to_float() const;

 private:
  const float* f_ = nullptr;
  const double* d_ = nullptr;
  std::size_t n_ = 0;
  std::size_t stride_ = 1;
};

// ---------------------------------------------------------------------------
// Caller arrays of any numeric type, one or two dimensions (or any other rank,
// which the conversion refuses). Strides are in elements; empty strides mean
// contiguous in row order.
enum class SampleType { Float32, Float64, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32 };

struct ArrayView {
  const void* data = nullptr;
  SampleType type = SampleType::Float32;
  std::vector<std::size_t> shape;
  std::vector<std::ptrdiff_t> strides;

  template <typename T>
  static ArrayView vector(std::span<const T> samples);
  template <typename T>
  static ArrayView matrix(const T* samples, std::size_t rows, std::size_t cols);
  // A channel-first backend buffer: rows are channels, columns frames.
  template <typename T>
  static ArrayView channel_first(const AudioBuffer<T>& buffer) {
    return matrix(buffer.data(), buffer.channels(), buffer.frames());
  }
  // A frames-by-channels buffer seen as a plain two-dimensional array.
  static ArrayView of(const FramesChannels& fc) { return matrix(fc.data(), fc.frames(), fc.channels()); }
};

template <typename T>
constexpr SampleType sample_type_of() {
  if constexpr (std::is_same_v<T, float>) return SampleType::Float32;
  else if constexpr (std::is_same_v<T, double>) return SampleType::Float64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return SampleType::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return SampleType::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleType::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return SampleType::Int64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return SampleType::UInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return SampleType::UInt16;
  else {
    static_assert(std::is_same_v<T, std::uint32_t>, "unsupported sample type");
    return SampleType::UInt32;
  }
}

template <typename T>
ArrayView ArrayView::vector(std::span<const T> samples) {
  return ArrayView{samples.data(), sample_type_of<T>(), {samples.size()}, {}};
}
template <typename T>
ArrayView ArrayView::matrix(const T* samples, std::size_t rows, std::size_t cols) {
  return ArrayView{samples, sample_type_of<T>(), {rows, cols}, {}};
}

// ---------------------------------------------------------------------------
// Layout record.
struct LayoutInfo {
  std::vector<std::size_t> original_shape;
  std::vector<std::size_t> normalized_shape;  // frames, channels
  std::size_t frames = 0;
  std::size_t channels = 0;
  std::string layout;  // "mono_1d", "channels_frames" or "frames_channels"

  Json to_json() const;
};

struct FramesChannelsResult {
  FramesChannels fc;
  LayoutInfo info;
};

// A float array handed back in the caller's layout (always new storage).
struct RestoredArray {
  std::vector<float> samples;  // row order
  std::vector<std::size_t> shape;
};

// Layout row limit and column factor of the channel-first test.
inline constexpr std::size_t LAYOUT_MAX_CHANNEL_ROWS = 8;
inline constexpr std::size_t LAYOUT_COLUMN_FACTOR = 4;

// Brings one- or two-dimensional audio into the frames-by-channels layout.
// Shares the caller's storage when it already is contiguous float32 in that
// layout; refuses any other rank with ValueError "Audio must be 1D or 2D.".
FramesChannelsResult to_frames_channels(const ArrayView& audio);
// New storage in the caller's layout: channels x frames for
// "channels_frames", channel 0 alone for "mono_1d", otherwise a copy.
RestoredArray restore_layout(const FramesChannels& frames_channels, std::string_view layout);
// The "[LOOP ENGINE INPUT]" block on standard output; the sample rate is
// printed as passed (an integer stays an integer).
void log_input(const LayoutInfo& info, const Json& sample_rate);

// The analysis channel: the channel of largest mean power (the lowest index on
// ties, the first NaN power wins), as a view of the buffer's own column.
// ValueError for a buffer without channels.
SignalView mono(const FramesChannels& fc);

struct CoarseSignal {
  FramesChannels audio;  // the input itself when factor is 1
  double rate = 0.0;
  std::int64_t factor = 1;
};
inline constexpr double COARSE_MAX_RATE = 8000.0;
inline constexpr double COARSE_MAX_POINTS = 1000000.0;
CoarseSignal coarse_audio(const FramesChannels& fc, double sample_rate, double max_rate = COARSE_MAX_RATE,
                          double max_points = COARSE_MAX_POINTS);

// Root mean square in 64-bit; 0.0 for no samples.
double rms(const SignalView& x);
double rms(const FramesChannels& x);
// Pearson correlation of two equally long signals; 0.0 when either is empty,
// the lengths differ or the product of the centred norms is at most 1e-12.
double norm_corr(const SignalView& a, const SignalView& b);

// ---------------------------------------------------------------------------
// Shared internals of the correlation paths: a window with its own mean
// removed and its Euclidean norm. The seam score computes correlations through
// these with or without the window cache, so both give the same bits.
struct CenteredWindow {
  std::vector<double> centered;
  double norm = 0.0;
};
CenteredWindow centered_window(const SignalView& x);
CenteredWindow centered_window(const FramesChannels& fc, std::size_t start, std::size_t length, std::size_t channel);
double correlation_of(const CenteredWindow& a, const CenteredWindow& b);
// RMS of frames [start, start + length) in the buffer's 32-bit precision:
// one value per channel, or one over all samples. An empty window is NaN.
std::vector<float> window_rms_f32(const FramesChannels& fc, std::size_t start, std::size_t length, bool channelwise);

}  // namespace qm::analysis
