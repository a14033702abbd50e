#pragma once
// Channel-first audio arrays (one row per channel) with shape checks.
#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace qm {

template <typename T>
class AudioBuffer {
 public:
  AudioBuffer() = default;
  AudioBuffer(std::size_t channels, std::size_t frames, T fill = T{})
      : channels_(channels), frames_(frames), data_(channels * frames, fill) {}

  std::size_t channels() const { return channels_; }
  std::size_t frames() const { return frames_; }
  bool empty() const { return frames_ == 0 || channels_ == 0; }

  std::span<T> channel(std::size_t c) {
    check(c);
    return {data_.data() + c * frames_, frames_};
  }
  std::span<const T> channel(std::size_t c) const {
    check(c);
    return {data_.data() + c * frames_, frames_};
  }
  T& at(std::size_t c, std::size_t f) {
    check(c);
    if (f >= frames_) throw ValueError("frame index out of range");
    return data_[c * frames_ + f];
  }
  const T& at(std::size_t c, std::size_t f) const {
    check(c);
    if (f >= frames_) throw ValueError("frame index out of range");
    return data_[c * frames_ + f];
  }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

  // Interleaved (frame-major) copy and construction.
  std::vector<T> interleaved() const {
    std::vector<T> out(channels_ * frames_);
    for (std::size_t f = 0; f < frames_; ++f)
      for (std::size_t c = 0; c < channels_; ++c) out[f * channels_ + c] = data_[c * frames_ + f];
    return out;
  }
  static AudioBuffer from_interleaved(std::span<const T> samples, std::size_t channels) {
    if (channels == 0 || samples.size() % channels != 0)
      throw ValueError("interleaved sample count is not a multiple of the channel count");
    AudioBuffer b(channels, samples.size() / channels);
    for (std::size_t f = 0; f < b.frames_; ++f)
      for (std::size_t c = 0; c < channels; ++c) b.data_[c * b.frames_ + f] = samples[f * channels + c];
    return b;
  }

  // Takes `samples` (channel after channel, `frames` each) as the buffer's
  // own memory: a result built elsewhere becomes a buffer without being
  // cleared and copied again.
  static AudioBuffer adopt(std::size_t channels, std::size_t frames, std::vector<T>&& samples) {
    if (samples.size() != channels * frames)
      throw ValueError("adopted samples do not match a shape of " + std::to_string(channels) + " channels of " +
                       std::to_string(frames) + " frames");
    AudioBuffer b;
    b.channels_ = channels;
    b.frames_ = frames;
    b.data_ = std::move(samples);
    return b;
  }
  // Hands the samples out (channel after channel) and leaves the buffer empty.
  std::vector<T> release() {
    channels_ = 0;
    frames_ = 0;
    return std::exchange(data_, {});
  }

  // A new shape over the memory the buffer already has, for a caller that
  // fills it whole again: no fresh pages while it grows no larger than it
  // once was. The samples it holds afterwards are unspecified.
  void reshape(std::size_t channels, std::size_t frames) {
    data_.resize(channels * frames);
    channels_ = channels;
    frames_ = frames;
  }

  // Drops the frames from `frames` on, in place: rows move down over the
  // freed tail, so a buffer filled block by block need not be copied whole
  // when its source ended early.
  void keep_frames(std::size_t frames) {
    if (frames >= frames_) return;
    for (std::size_t c = 1; c < channels_; ++c)
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(c * frames_),
                data_.begin() + static_cast<std::ptrdiff_t>(c * frames_ + frames),
                data_.begin() + static_cast<std::ptrdiff_t>(c * frames));
    frames_ = frames;
    data_.resize(channels_ * frames_);
  }

 private:
  void check(std::size_t c) const {
    if (c >= channels_) throw ValueError("channel index out of range");
  }
  std::size_t channels_ = 0;
  std::size_t frames_ = 0;
  std::vector<T> data_;
};

}  // namespace qm
