#pragma once
// Preparation of the single waves of a merge: channel-first layout, one
// common channel count, and the per-wave edits (trim, gain in dB, pan).
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_io.hpp"

namespace qm::model {

// Frame-major (frames x channels) or 1-D samples as channel-first audio;
// every 2-D input is taken as frames x channels. ValueError
// "unsupported audio ndim=<n>" for any other rank.
AudioBuffer<double> to_channel_first(const SampleArray<double>& audio);

// Stereo when at least one wave has exactly two rows, else mono; mono waves
// are duplicated into stereo at unity gain, stereo waves averaged into mono;
// waves of other row counts pass unchanged.
std::pair<std::vector<AudioBuffer<double>>, int> unify_channel_layout_many(
    const std::vector<AudioBuffer<double>>& waves);
std::tuple<AudioBuffer<double>, AudioBuffer<double>, int> unify_channel_layout(const AudioBuffer<double>& a,
                                                                               const AudioBuffer<double>& b);

// Frames [start, end) kept, each bound truncated and clamped; null bounds are
// no bounds.
AudioBuffer<double> apply_trim(const AudioBuffer<double>& audio, const Json& sample_start = nullptr,
                               const Json& sample_end = nullptr);

// The frames [start, end) apply_trim keeps of `frames`.
std::pair<std::int64_t, std::int64_t> trim_bounds(std::int64_t frames, const Json& sample_start,
                                                  const Json& sample_end);

// Every sample times 10^(gain_db / 20); a zero or null gain returns the input.
AudioBuffer<double> apply_gain_db(const AudioBuffer<double>& audio, const Json& gain_db);
std::vector<double> apply_gain_db(std::span<const double> samples, const Json& gain_db);

// A pan position in [-1, 1]: magnitudes up to 1 are fractions, magnitudes of
// 2 or more are percent, and the values between (rounding noise just above 1)
// are clamped to full left or right. Null is centre; NaN is full right.
double normalize_pan(const Json& pan);

// Constant-power pan; a centre pan returns the input unchanged.
AudioBuffer<double> apply_pan(const AudioBuffer<double>& audio, const Json& pan);

// Trim, then gain (`volume`), then pan, from a wave edit record.
AudioBuffer<double> apply_wave_edits(const AudioBuffer<double>& audio, const Json& edits);
// The same edits on audio handed over: an edit that changes nothing hands
// it on, and a gain is applied where the audio lies.
AudioBuffer<double> apply_wave_edits(AudioBuffer<double>&& audio, const Json& edits);
// The channels and frames apply_wave_edits makes of audio of this shape,
// refusing the same edits, without any audio.
std::pair<std::size_t, std::size_t> edited_shape(std::size_t channels, std::size_t frames, const Json& edits);

}  // namespace qm::model
