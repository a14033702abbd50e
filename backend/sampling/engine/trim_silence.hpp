#pragma once
// Silence trimming of channel-first takes: the head is cut 5 ms before the
// first frame above the threshold (optionally walked back to where the
// attack begins, and optionally snapped to a nearby zero crossing with a 2 ms
// fade-in), the tail 0.5 s after the last frame above a lower tail threshold.
//
// Frames are "above" a level when the largest absolute sample over their
// channels is strictly greater, compared in the samples' own precision. The
// results are new buffers; the input is never changed (a zero-crossing
// fade-in is applied to the returned span).
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"

namespace qm::sampling {

// -96 dBFS: the silence cap of the attack walk and the floor of the relative
// tail threshold.
inline constexpr double TRIM_FLOOR_AMP = 1.584893192461114e-05;
inline constexpr std::int64_t TRIM_MARGIN_FRAMES = 100;

template <typename T>
AudioBuffer<T> trim_start_silence(const AudioBuffer<T>& audio_data, double threshold_db = -60.0,
                                  double sample_rate = 44100);
template <typename T>
AudioBuffer<T> trim_end_silence(const AudioBuffer<T>& audio_data, double threshold_db = -60.0,
                                double sample_rate = 44100);

// The kept span and the head offset (frames cut from the head).
template <typename T>
struct TrimmedSpan {
  AudioBuffer<T> audio;
  std::int64_t head_offset = 0;
};

template <typename T>
TrimmedSpan<T> trim_audio_silence_span(const AudioBuffer<T>& audio_data, double threshold_db = -60.0,
                                       double sample_rate = 44100, bool use_zero = false, bool keep_attack = false,
                                       bool relative_tail = false);

template <typename T>
AudioBuffer<T> trim_audio_silence(const AudioBuffer<T>& audio_data, double threshold_db = -60.0,
                                  double sample_rate = 44100, bool use_zero = false) {
  return trim_audio_silence_span(audio_data, threshold_db, sample_rate, use_zero, false, false).audio;
}

// Walks back from `first_loud` in 20 ms steps while the level keeps falling;
// returns the frame where the attack begins (0 .. first_loud).
std::int64_t attack_onset(std::span<const double> max_amp, std::int64_t first_loud, double sample_rate);

// The tail threshold measured from the take's own peak, never below -96 dBFS,
// raised to twice the level left at the buffer's end, never above the
// absolute threshold.
double trailing_threshold_amp(double threshold_db, double peak, double edge_level);

}  // namespace qm::sampling
