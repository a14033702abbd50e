#pragma once
// Pitch of a take from the autocorrelation of one second a quarter of the way
// in, and the nearest zero crossing of the channel mix around a frame.
#include <cstdint>
#include <optional>
#include <span>

#include "common/audio_buffer.hpp"

namespace qm::sampling {

inline constexpr std::size_t PITCH_MIN_WINDOW = 1024;
inline constexpr double PITCH_HIGHEST_HZ = 2000.0;
inline constexpr double PITCH_LOWEST_HZ = 40.0;
inline constexpr std::int64_t ZERO_CROSSING_SEARCH_RANGE = 500;

// A MIDI note number rounded to 2 decimals (69 = 440 Hz), or nullopt when no
// periodicity between 40 and 2000 Hz is found or the window is shorter than
// 1024 frames. Several channels are analysed as their mean. Below 2000 Hz
// sample rate the lag search starts at 1.
template <typename T>
std::optional<double> detect_pitch(const AudioBuffer<T>& audio_data, std::int64_t sample_rate = 44100);

// What detect_pitch found, with how sure it can be: `clarity` the strength
// of the chosen period against the window's energy (near 1 for a steady
// tone, low for noise or a drum), `at_range_edge` whether that period lies
// at an end of the 40-2000 Hz search, where the true pitch may lie beyond.
// `higher_midi` the note of a period a whole number of times shorter that
// repeats nearly as strongly (the chosen one may be a sub-harmonic of it).
struct PitchReading {
  double midi = 0.0;
  double clarity = 0.0;
  bool at_range_edge = false;
  std::optional<double> higher_midi;
};
template <typename T>
std::optional<PitchReading> read_pitch(const AudioBuffer<T>& audio_data, std::int64_t sample_rate = 44100);

// The frames [first, first + count) of a take of `total_frames` that are
// enough for detect_pitch: handed only these, it listens to the very window
// it would pick in the whole take (one second from a quarter of the way in),
// so a long file need not be decoded whole to learn its pitch.
struct FrameSpan {
  std::int64_t first = 0;
  std::int64_t count = 0;
};
FrameSpan pitch_detection_span(std::int64_t total_frames, std::int64_t sample_rate);

// The crossing candidate nearest `index` within 500 frames (ties: the quieter,
// then the lower), else the quietest frame of the window, else `index`.
// A buffer counts as the mean of its channels.
template <typename T>
std::int64_t find_nearest_zero_crossing_global(const AudioBuffer<T>& audio_data, std::int64_t index);
template <typename T>
std::int64_t find_nearest_zero_crossing_global(std::span<const T> audio_data, std::int64_t index);

}  // namespace qm::sampling
