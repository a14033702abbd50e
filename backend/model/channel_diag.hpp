#pragma once
// Display figures of sample files: levels in dB, bit-depth labels, channel
// labels, per-channel peaks and the difference between the first two
// channels, and their addition to a loaded project's regions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "model/audio_convert.hpp"

namespace qm::app {

inline constexpr std::int64_t REGION_METADATA_MAX_FRAMES = 480000;

// True when the file at `path` has the rate, frame count and channel count
// of `audio` (channel-first) and every sample within 1e-05 of it. Any
// failure answers false.
bool same_audio_file(std::string_view path, const AudioBuffer<float>& audio, int sample_rate);
bool same_audio_file(std::string_view path, const AudioBuffer<double>& audio, int sample_rate);
// The same against `frames` frames of `channels` channels that `source`
// delivers a block at a time, for audio too long to hold.
bool same_audio_file(std::string_view path, int sample_rate, std::size_t channels, std::int64_t frames,
                     const model::InterleavedFrameSource& source);

// 20*log10(value); -100.0 at or below 0.
double db_from_linear(double value);
// "16", "24", "32", "32 float", "64 float", "8" by containment in the
// upper-cased subtype; else the upper-cased subtype, "unknown" when empty.
std::string bit_depth_from_subtype(std::optional<std::string_view> subtype);
// "Mono", "Stereo", else "<n> channels".
std::string channel_label(std::int64_t channels);
// The libsndfile subtype name of a format value ("PCM_16", "FLOAT", ...);
// "" for one this table does not name.
std::string subtype_name(int sf_format);

// {exists, path, channels, channel_count, channels_str, shape, sample_rate,
// left_peak, right_peak, stereo_diff, status}; the missing form (no
// channels_str, status "missing") for an empty path or a missing file. With
// `max_frames` (non-zero) only that many frames are read, as 32-bit floats,
// and `shape` still carries the file's full length. A file that exists but
// cannot be decoded throws qm::RuntimeError with the library's message.
Json read_sample_channel_diagnostics(std::string_view path, std::optional<std::int64_t> max_frames = std::nullopt);

// Adds absolute_path (from output_dir and sample), channels, channel_count,
// channels_str, numberOfChannels, sampleRate and stereoDiff to `region` in
// place and answers it. A missing file adds only absolute_path; an
// undecodable one is logged "[AUDIO METADATA] <path>: not decodable (<error>)".
Json& enrich_region_audio_metadata(Json& region, std::string_view output_dir);

}  // namespace qm::app
