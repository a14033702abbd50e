#pragma once
// Slices of a recording of separately played notes: a 7 ms level envelope,
// note events by trigger/release hysteresis, cut points with pre-roll, tail
// and zero-crossing snapping, and the fades of each slice.
#include <cstdint>
#include <span>
#include <vector>

#include "common/audio_buffer.hpp"

namespace qm::api {

struct SplitSettings {
  double trigger_db = -30.0;
  double release_db = -36.0;
  double min_trigger_ms = 5.0;
  double min_release_ms = 30.0;
  double min_sample_length_ms = 100.0;
  bool keep_post_release = true;
  double tail_ms = 100.0;
  bool find_zero_crossing = true;
};

struct Slice {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  double peak = 0.0;     // largest |sample| of the recording as decoded
};

// The signals every frame of the recording yields once (channel means
// removed frame by frame; no centred copy of the recording is made).
struct SplitSignals {
  std::vector<double> zero_mono;  // channel mean, its own mean removed
  std::vector<double> mono;       // largest |centred| over the channels
};
SplitSignals split_signals(const AudioBuffer<double>& recording);

// sqrt of the 7 ms moving average of mono^2 ("same" alignment, frames
// outside counting as 0), max(N, win) values; a sliding sum recomputed from
// scratch every window so that equality with a threshold means what a direct
// sum would mean.
std::vector<double> split_envelope(std::span<const double> mono, std::int64_t win);
// The same by direct summation (reference for tests and the benchmark).
std::vector<double> split_envelope_direct(std::span<const double> mono, std::int64_t win);

// Raw note events (start, end) of an envelope.
std::vector<std::pair<std::int64_t, std::int64_t>> split_detect(std::span<const double> env, std::int64_t n,
                                                                double trigger, double release,
                                                                std::int64_t min_trigger, std::int64_t min_release,
                                                                std::int64_t min_len);

// The nearest sign change (by sign bit) within 512 frames of `index` inside
// [lo, hi), the quietest frame when there is none.
std::int64_t split_zero_cross(std::span<const double> mono, std::int64_t index, std::int64_t lo, std::int64_t hi);

std::vector<Slice> split_find_slices(const AudioBuffer<double>& recording, int sample_rate,
                                     const SplitSettings& settings);

// A copy with a sine fade-in and a cosine fade-out (none of 0 or 1 frame).
AudioBuffer<double> split_apply_fades(const AudioBuffer<double>& audio, int sample_rate, double fade_in_ms,
                                      double fade_out_ms);

}  // namespace qm::api
