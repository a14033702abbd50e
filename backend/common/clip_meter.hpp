#pragma once
// What a writer could not store of audio bound for a file: how many samples
// lie beyond full scale, the largest magnitude among all, how many are no
// number at all (NaN or infinity), and how many hold full scale as DC (a
// sample at or beyond full scale equal to the one before it in its
// channel: a stuck output, or a clip that lasts). Every writer of audio
// measures with this, so that all of them name the same fault alike.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

struct ClipMeter {
  std::int64_t clipped = 0;    // finite samples whose magnitude exceeds 1.0
  float peak = 0.0f;           // the largest finite magnitude seen
  std::int64_t nonfinite = 0;  // NaN and infinities
  std::int64_t held_full_scale = 0;

  // A branch-free pass over `count` samples of one channel, so that it
  // vectorises beside the conversion it watches. A channel measured in
  // pieces passes the last sample of the piece before as `before` (NaN,
  // which equals nothing, for its first).
  void add(const float* samples, std::size_t count, float before = NAN) {
    std::int64_t overs = 0, bad = 0, held = 0;
    float top = peak;
    float last = before;
    for (std::size_t i = 0; i < count; ++i) {
      const float x = samples[i];
      const float a = std::fabs(x);
      const bool finite = a <= FLT_MAX;
      overs += finite && a > 1.0f ? 1 : 0;
      bad += finite ? 0 : 1;
      held += finite && a >= 1.0f && x == last ? 1 : 0;
      top = finite && a > top ? a : top;
      last = x;
    }
    clipped += overs;
    nonfinite += bad;
    held_full_scale += held;
    peak = top;
  }
  // Interleaved stereo (or mono, `channels` 1) frames; a stream measured in
  // pieces is measured alike however it is cut (the meter keeps the last
  // frame).
  void add_interleaved(const float* samples, std::size_t frames, std::size_t channels) {
    if (channels == 0 || channels > 2) return;
    float row[2][512];
    for (std::size_t at = 0; at < frames; at += 512) {
      const std::size_t n = std::min<std::size_t>(512, frames - at);
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < n; ++f) row[c][f] = samples[(at + f) * channels + c];
        add(row[c], n, last_[c]);
        last_[c] = row[c][n - 1];
      }
    }
  }
  // Rows of `channels` channels of `frames` frames each.
  void add_rows(const float* const* rows, std::size_t channels, std::size_t frames) {
    for (std::size_t c = 0; c < channels; ++c) add(rows[c], frames);
  }
  void add(const ClipMeter& other) {
    clipped += other.clipped;
    peak = std::max(peak, other.peak);
    nonfinite += other.nonfinite;
    held_full_scale += other.held_full_scale;
  }

 private:
  float last_[2] = {NAN, NAN};
};

// "<name>: <n> sample(s) are not numbers (NaN or infinity); nothing was
// written": why a writer refuses audio it would otherwise have to turn into
// numbers of its own.
inline std::string nonfinite_refusal(const std::string& name, std::int64_t count) {
  return name + ": " + std::to_string(count) + " sample(s) are not numbers (NaN or infinity); nothing was written";
}

// "<name>: <n> sample(s) held at full scale (DC)": the warning for a file
// written with a stuck full-scale output in it.
inline std::string held_full_scale_warning(const std::string& name, std::int64_t count) {
  return name + ": " + std::to_string(count) + " sample(s) held at full scale (DC)";
}

}  // namespace qm
