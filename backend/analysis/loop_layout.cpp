/*
 * Converts caller arrays into interleaved float frames and back, and supplies the signal
 * measurements built on that form. to_frames_channels records the layout it recognised, and
 * restore_layout takes that name to rebuild the caller's order. mono and coarse_audio narrow the
 * buffer to one channel or to fewer frames. Both centered_window overloads run through
 * center_with, and their results meet in correlation_of. Samples are stored as float while sums
 * are accumulated in double.
 */
#include "analysis/loop_layout.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "common/log.hpp"
#include "common/text.hpp"

namespace qm::analysis {

std::int64_t trunc_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(x);
  // The bound is 2^63, which a double holds exactly; the largest int64 value is not representable
  // as a double, hence >= on the upper side. The lower side uses < because -2^63 itself fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) throw ValueError("integer value out of range");
  return static_cast<std::int64_t>(t);
}

// ---------------------------------------------------------------------------
FramesChannels::FramesChannels(std::size_t frames, std::size_t channels, float fill)
    : owner_(std::make_shared<std::vector<float>>(frames * channels, fill)),
      data_(owner_->data()),
      frames_(frames),
      channels_(channels) {}

FramesChannels FramesChannels::owned(std::vector<float> samples, std::size_t frames, std::size_t channels) {
  // operator() indexes without a check, so a wrong count must be stopped here before it can lead
  // to reads past the vector.
  if (samples.size() != frames * channels) throw ValueError("sample count does not match frames x channels");
  FramesChannels out;
  out.owner_ = std::make_shared<std::vector<float>>(std::move(samples));
  // The pointer is taken from the vector inside the shared owner, after the move, so it stays
  // valid for as long as any handle holds that owner.
  out.data_ = out.owner_->data();
  out.frames_ = frames;
  out.channels_ = channels;
  return out;
}

FramesChannels FramesChannels::borrowed(const float* samples, std::size_t frames, std::size_t channels) {
  if (samples == nullptr && frames * channels > 0) throw ValueError("borrowed buffer without samples");
  FramesChannels out;
  out.data_ = samples;
  out.frames_ = frames;
  out.channels_ = channels;
  return out;
}

// A handle without an owner yields null when it is empty and throws otherwise. For an owned
// buffer, writes through the pointer show up in all copies and rows() handles, since they share
// one vector.
float* FramesChannels::mutable_data() {
  if (!owner_) {
    if (frames_ * channels_ == 0) return nullptr;
    throw ValueError("a borrowed buffer is read-only");
  }
  return const_cast<float*>(data_);
}

float FramesChannels::at(std::size_t frame, std::size_t channel) const {
  if (frame >= frames_ || channel >= channels_) throw ValueError("frame or channel index out of range");
  return (*this)(frame, channel);
}

// Out-of-range bounds shrink instead of throwing: on 10 frames, rows(8, 20) has 2 frames and
// rows(12, 20) has none. Copying the handle also copies owner_, so even a short range keeps the
// whole storage alive.
FramesChannels FramesChannels::rows(std::size_t begin, std::size_t end) const {
  end = std::min(end, frames_);
  begin = std::min(begin, end);
  FramesChannels out = *this;
  out.data_ = data_ == nullptr ? nullptr : data_ + begin * channels_;
  out.frames_ = end - begin;
  return out;
}

bool FramesChannels::same_buffer(const FramesChannels& other) const {
  // Sharing an owner is not enough: a rows() handle matches its source only if it covers the same
  // frames.
  return owner_ == other.owner_ && data_ == other.data_ && frames_ == other.frames_ && channels_ == other.channels_;
}

// ---------------------------------------------------------------------------
SignalView SignalView::strided(const float* data, std::size_t size, std::size_t stride) {
  SignalView v;
  v.f_ = data;
  v.n_ = size;
  v.stride_ = stride == 0 ? 1 : stride;
  return v;
}

// Bounds count samples of the view, not elements in memory, so the offset is multiplied by the
// stride. With stride 2, slice(3, 5) moves the pointer by 6 floats and keeps the stride.
SignalView SignalView::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, n_);
  begin = std::min(begin, end);
  SignalView v = *this;
  if (f_) v.f_ = f_ + begin * stride_;
  if (d_) v.d_ = d_ + begin * stride_;
  v.n_ = end - begin;
  return v;
}

std::vector<double> SignalView::to_double() const {
  std::vector<double> out(n_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = (*this)[i];
  return out;
}

std::vector<float> SignalView::to_float() const {
  std::vector<float> out(n_);
  for (std::size_t i = 0; i < n_; ++i) out[i] = f32(i);
  return out;
}

// ---------------------------------------------------------------------------
Json LayoutInfo::to_json() const {
  Json out = Json::object();
  out["original_shape"] = original_shape;
  out["normalized_shape"] = normalized_shape;
  out["frames"] = frames;
  out["channels"] = channels;
  out["layout"] = layout;
  return out;
}

namespace {

// Converts the value without scaling, so an int16 sample of 16384 becomes 16384.0f. Integers
// beyond 2^24 and doubles may be rounded to the nearest float.
template <typename T>
float read_as_float(const void* data, std::ptrdiff_t offset) {
  return static_cast<float>(static_cast<const T*>(data)[offset]);
}

float read_sample(const ArrayView& a, std::ptrdiff_t offset) {
  switch (a.type) {
    case SampleType::Float32: return read_as_float<float>(a.data, offset);
    case SampleType::Float64: return read_as_float<double>(a.data, offset);
    case SampleType::Int8: return read_as_float<std::int8_t>(a.data, offset);
    case SampleType::Int16: return read_as_float<std::int16_t>(a.data, offset);
    case SampleType::Int32: return read_as_float<std::int32_t>(a.data, offset);
    case SampleType::Int64: return read_as_float<std::int64_t>(a.data, offset);
    case SampleType::UInt8: return read_as_float<std::uint8_t>(a.data, offset);
    case SampleType::UInt16: return read_as_float<std::uint16_t>(a.data, offset);
    case SampleType::UInt32: return read_as_float<std::uint32_t>(a.data, offset);
  }
  return 0.0f;
}

std::vector<std::ptrdiff_t> effective_strides(const ArrayView& a) {
  if (!a.strides.empty()) {
    if (a.strides.size() != a.shape.size()) throw ValueError("array strides do not match its shape");
    return a.strides;
  }
  std::vector<std::ptrdiff_t> st(a.shape.size(), 1);
  // Fills from the last dimension backwards, each stride being the element count of one step in
  // that dimension: shape {2, 3} gives {3, 1}.
  for (std::size_t i = a.shape.size(); i-- > 1;) st[i - 1] = st[i] * static_cast<std::ptrdiff_t>(a.shape[i]);
  return st;
}

// Tells whether the elements lie in memory in row order without gaps, which decides if storage can
// be borrowed. Shape {2, 3} passes with strides {3, 1} and fails with {1, 2}.
bool row_contiguous(const ArrayView& a, const std::vector<std::ptrdiff_t>& st) {
  std::size_t total = 1;
  for (auto d : a.shape) total *= d;
  if (total <= 1) return true;
  std::ptrdiff_t expect = 1;
  for (std::size_t i = a.shape.size(); i-- > 0;) {
    // A dimension of length 1 is only ever indexed at 0, so its stride has no effect and is not
    // compared.
    if (a.shape[i] != 1 && st[i] != expect) return false;
    expect *= static_cast<std::ptrdiff_t>(a.shape[i]);
  }
  return true;
}

}  // namespace

FramesChannelsResult to_frames_channels(const ArrayView& audio) {
  const auto& shape = audio.shape;
  if (shape.size() != 1 && shape.size() != 2) throw ValueError("Audio must be 1D or 2D.");
  const auto st = effective_strides(audio);
  std::size_t total = 1;
  for (auto d : shape) total *= d;
  // A null pointer is accepted only when some dimension is zero, as nothing is then read.
  if (audio.data == nullptr && total > 0) throw ValueError("audio array without samples");

  FramesChannelsResult out;
  out.info.original_shape = shape;
  const bool contiguous = row_contiguous(audio, st);
  const bool f32 = audio.type == SampleType::Float32;

  if (shape.size() == 1) {
    const std::size_t n = shape[0];
    out.info.layout = "mono_1d";
    // Borrowing needs both conditions: other sample types must be converted, and FramesChannels
    // has no stride to describe gaps.
    if (f32 && contiguous) {
      out.fc = FramesChannels::borrowed(static_cast<const float*>(audio.data), n, 1);
    } else {
      std::vector<float> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = read_sample(audio, static_cast<std::ptrdiff_t>(i) * st[0]);
      out.fc = FramesChannels::owned(std::move(v), n, 1);
    }
  } else {
    const std::size_t r = shape[0], c = shape[1];
    // The shape alone decides the orientation. {2, 9} counts as channels first because 9 > 4 * 2,
    // while {2, 8} stays frames by channels. More than 8 rows are taken as frames whatever the
    // column count.
    if (r <= LAYOUT_MAX_CHANNEL_ROWS && c > LAYOUT_COLUMN_FACTOR * r) {
      out.info.layout = "channels_frames";
      std::vector<float> v(r * c);
      // This branch always copies, even contiguous float32, because samples of one frame must
      // become neighbours: channel ch of frame f goes to f * r + ch.
      for (std::size_t ch = 0; ch < r; ++ch)
        for (std::size_t f = 0; f < c; ++f)
          v[f * r + ch] =
              read_sample(audio, static_cast<std::ptrdiff_t>(ch) * st[0] + static_cast<std::ptrdiff_t>(f) * st[1]);
      out.fc = FramesChannels::owned(std::move(v), c, r);
    } else {
      out.info.layout = "frames_channels";
      if (f32 && contiguous) {
        out.fc = FramesChannels::borrowed(static_cast<const float*>(audio.data), r, c);
      } else {
        std::vector<float> v(r * c);
        for (std::size_t f = 0; f < r; ++f)
          for (std::size_t ch = 0; ch < c; ++ch)
            v[f * c + ch] =
                read_sample(audio, static_cast<std::ptrdiff_t>(f) * st[0] + static_cast<std::ptrdiff_t>(ch) * st[1]);
        out.fc = FramesChannels::owned(std::move(v), r, c);
      }
    }
  }
  // Read back from the buffer, so the record has frames first even when the input was transposed.
  out.info.frames = out.fc.frames();
  out.info.channels = out.fc.channels();
  out.info.normalized_shape = {out.info.frames, out.info.channels};
  return out;
}

RestoredArray restore_layout(const FramesChannels& fc, std::string_view layout) {
  RestoredArray out;
  const std::size_t frames = fc.frames(), channels = fc.channels();
  if (layout == "channels_frames") {
    out.shape = {channels, frames};
    out.samples.resize(frames * channels);
    // Undoes the interleaving: each channel becomes one run of `frames` samples, so frame f of
    // channel ch lands at ch * frames + f.
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t ch = 0; ch < channels; ++ch) out.samples[ch * frames + f] = fc(f, ch);
  } else if (layout == "mono_1d") {
    if (channels == 0 && frames > 0) throw ValueError("a buffer without channels has no channel 0");
    out.shape = {frames};
    out.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) out.samples[f] = fc(f, 0);
  } else {
    out.shape = {frames, channels};
    out.samples.assign(fc.data(), fc.data() + fc.size());
  }
  return out;
}

namespace {
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::ostringstream os;
  os << '(';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) os << ", ";
    os << shape[i];
  }
  // A single dimension prints as a Python tuple does, for example (5,), against (2, 3) for two.
  if (shape.size() == 1) os << ',';
  os << ')';
  return os.str();
}
}  // namespace

void log_input(const LayoutInfo& info, const Json& sample_rate) {
  log_raw("[LOOP ENGINE INPUT]");
  log_raw("- original shape: " + shape_text(info.original_shape));
  log_raw("- normalized shape: " + shape_text(info.normalized_shape));
  log_raw("- frames: " + std::to_string(info.frames));
  log_raw("- channels: " + std::to_string(info.channels));
  log_raw("- sample_rate: " + value_text(sample_rate));
}

SignalView mono(const FramesChannels& fc) {
  const std::size_t channels = fc.channels(), frames = fc.frames();
  if (channels == 0) throw ValueError("Audio has no channels.");
  // With one channel there is nothing to compare, so no power is computed.
  if (channels == 1) return SignalView::strided(fc.data(), frames, 1);
  std::size_t best = 0;
  double best_energy = 0.0;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    double sum = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = fc(f, ch);
      sum += v * v;
    }
    const double energy = frames ? sum / static_cast<double>(frames) : std::numeric_limits<double>::quiet_NaN();
    // Channel 0 sets the starting power, so a NaN there is kept as the winner by the check below.
    if (ch == 0) {
      best_energy = energy;
      continue;
    }
    // The first NaN wins and nothing beats it; otherwise only a strictly
    // larger power replaces the current channel.
    if (std::isnan(best_energy)) continue;
    if (std::isnan(energy) || energy > best_energy) {
      best = ch;
      best_energy = energy;
    }
  }
  // An empty multichannel buffer: every power is undefined, channel 0 stays.
  if (frames == 0) best = 0;
  // The view starts at the chosen channel's first sample and steps over whole frames: channel 1 of
  // 2 reads elements 1, 3, 5 and so on. Nothing is copied, so the buffer's storage must outlive
  // the view.
  return SignalView::strided(fc.data() == nullptr ? nullptr : fc.data() + best, frames, channels);
}

// Averages blocks of frames so that both the rate and the frame count limits are met, using the
// larger of the two factors. At 44100 Hz with 3,000,000 frames and the default limits, the rate
// asks for 6 and the count for 3, so 6 is used, giving 500,000 frames at 7350 Hz.
CoarseSignal coarse_audio(const FramesChannels& fc, double sample_rate, double max_rate, double max_points) {
  const std::size_t frames = fc.frames();
  // Written as negated comparisons so that a NaN limit is refused as well.
  if (!(max_rate > 0.0) || !(max_points > 0.0)) throw ValueError("coarse signal limits must be positive");
  // A NaN or infinite quotient makes trunc_int throw; a zero or negative rate gives a value below
  // 1, which the maximum lifts to 1.
  const std::int64_t by_rate = trunc_int(std::ceil(sample_rate / max_rate));
  const std::int64_t by_points = trunc_int(std::ceil(static_cast<double>(frames) / max_points));
  const std::int64_t factor = std::max<std::int64_t>({1, by_rate, by_points});
  if (factor == 1) return {fc, sample_rate, 1};
  const std::size_t f = static_cast<std::size_t>(factor);
  // Only full blocks are averaged: 20 frames at factor 6 use 18 and drop the last 2.
  const std::size_t usable = (frames / f) * f;
  // With fewer frames than one block, usable is 0, and the input comes back as it is with factor 1
  // instead of an empty signal.
  if (usable < f) return {fc, sample_rate, 1};
  const std::size_t out_frames = usable / f, channels = fc.channels();
  std::vector<float> out(out_frames * channels);
  std::vector<double> acc(channels);
  for (std::size_t i = 0; i < out_frames; ++i) {
    // The sums belong to one output frame and must be cleared before the next block.
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = 0; k < f; ++k) {
      const float* row = fc.data() + (i * f + k) * channels;
      for (std::size_t ch = 0; ch < channels; ++ch) acc[ch] += row[ch];
    }
    for (std::size_t ch = 0; ch < channels; ++ch)
      out[i * channels + ch] = static_cast<float>(acc[ch] / static_cast<double>(f));
  }
  return {FramesChannels::owned(std::move(out), out_frames, channels), sample_rate / static_cast<double>(factor),
          factor};
}

double rms(const SignalView& x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Pools the samples of all channels into one mean, so the result is not a per-channel level.
double rms(const FramesChannels& x) {
  if (x.size() == 0) return 0.0;
  double sum = 0.0;
  const float* p = x.data();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = p[i];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(x.size()));
}

namespace {
// Takes two passes, as the mean must be known before it can be subtracted. {1, 2, 3} becomes {-1,
// 0, 1} with norm sqrt(2). The norm is not divided by the length, which cancels out in
// correlation_of.
template <typename Get>
CenteredWindow center_with(std::size_t n, Get get) {
  CenteredWindow w;
  w.centered.resize(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    w.centered[i] = get(i);
    sum += w.centered[i];
  }
  const double mean = n ? sum / static_cast<double>(n) : 0.0;
  double sq = 0.0;
  for (auto& v : w.centered) {
    v -= mean;
    sq += v * v;
  }
  w.norm = std::sqrt(sq);
  return w;
}
}  // namespace

CenteredWindow centered_window(const SignalView& x) {
  return center_with(x.size(), [&](std::size_t i) { return x[i]; });
}

CenteredWindow centered_window(const FramesChannels& fc, std::size_t start, std::size_t length, std::size_t channel) {
  // Comparing length with the frames left after start avoids start + length, which could wrap
  // around. The test on start has to come first, or the subtraction itself would wrap.
  if (channel >= fc.channels() || start > fc.frames() || length > fc.frames() - start)
    throw ValueError("correlation window outside the buffer");
  return center_with(length, [&](std::size_t i) { return static_cast<double>(fc(start + i, channel)); });
}

double correlation_of(const CenteredWindow& a, const CenteredWindow& b) {
  const double denom = a.norm * b.norm;
  // A constant window has a norm at or near zero, so this returns 0.0 instead of dividing by it. A
  // NaN product fails the comparison and carries through to the result.
  if (denom <= 1e-12) return 0.0;
  double dot = 0.0;
  // For unequal lengths only the common part enters the dot product, while each norm still covers
  // its whole window; norm_corr rejects such pairs beforehand.
  const std::size_t n = std::min(a.centered.size(), b.centered.size());
  for (std::size_t i = 0; i < n; ++i) dot += a.centered[i] * b.centered[i];
  return dot / denom;
}

double norm_corr(const SignalView& a, const SignalView& b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  return correlation_of(centered_window(a), centered_window(b));
}

std::vector<float> window_rms_f32(const FramesChannels& fc, std::size_t start, std::size_t length, bool channelwise) {
  const std::size_t channels = fc.channels();
  if (start > fc.frames() || length > fc.frames() - start) throw ValueError("RMS window outside the buffer");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (channelwise) {
    std::vector<double> sums(channels, 0.0);
    for (std::size_t f = start; f < start + length; ++f) {
      const float* row = fc.data() + f * channels;
      for (std::size_t ch = 0; ch < channels; ++ch) {
        // The square is rounded to float before it is added to the double sum. Squaring in double
        // would change the low bits of the result.
        const float sq = row[ch] * row[ch];
        sums[ch] += sq;
      }
    }
    std::vector<float> out(channels);
    for (std::size_t ch = 0; ch < channels; ++ch) {
      // Narrowing the mean to float first selects the float square root, so this step too is done
      // in 32 bits.
      const float mean = length ? static_cast<float>(sums[ch] / static_cast<double>(length)) : nan;
      out[ch] = std::sqrt(mean);
    }
    return out;
  }
  double sum = 0.0;
  const std::size_t count = length * channels;
  const float* p = fc.data() == nullptr ? nullptr : fc.data() + start * channels;
  for (std::size_t i = 0; i < count; ++i) {
    const float sq = p[i] * p[i];
    sum += sq;
  }
  // count is also zero when the buffer has no channels, so that case gives a single NaN, whereas
  // the channelwise branch returns an empty vector.
  const float mean = count ? static_cast<float>(sum / static_cast<double>(count)) : nan;
  return {std::sqrt(mean)};
}

}  // namespace qm::analysis
