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

// The crossing candidate nearest `index` within 500 frames (ties: the quieter,
// then the lower), else the quietest frame of the window, else `index`.
// A buffer counts as the mean of its channels.
template <typename T>
std::int64_t find_nearest_zero_crossing_global(const AudioBuffer<T>& audio_data, std::int64_t index);
template <typename T>
std::int64_t find_nearest_zero_crossing_global(std::span<const T> audio_data, std::int64_t index);

}  // namespace qm::sampling
