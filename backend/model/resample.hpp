#pragma once
// Sample-rate conversion of whole channel-first buffers at the highest
// quality we have (libsoxr, very-high-quality recipe), retuning through the
// same conversion, and loop unrolling. When libsoxr is not available the
// conversion goes through a temporary float WAV file read back resampled by
// the plug-in hosting library's reader.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::model {

// Channel-first audio at trunc(sr_to). Equal whole rates or zero frames
// return the input unchanged. Errors of the conversion reach the caller.
AudioBuffer<double> resample_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to);

// The audio converted as if recorded at sr_from * 2^(semitones / 12): played
// at sr_to it sounds `semitones` higher. `semitones` null or 0 behaves like
// resample_channel_first.
AudioBuffer<double> retune_channel_first(const AudioBuffer<double>& audio, double sr_from, double sr_to,
                                         const Json& semitones);

// Exactly `length` frames: frames before loop_end as they are, then the loop
// [loop_start, loop_end) repeated. ValueError when a needed frame lies outside
// the audio or the loop is empty.
AudioBuffer<double> unroll_loop(const AudioBuffer<double>& audio, std::int64_t loop_start, std::int64_t loop_end,
                                std::int64_t length);

// The hosting library's resampling file reader: every frame of the file at
// `path`, resampled to `target_rate`, channel-first.
using ResampledFileReader =
    std::function<AudioBuffer<float>(const std::filesystem::path& path, std::int64_t target_rate)>;

// Replaces the reader of the fallback conversion (the hosting library's
// windowed-sinc reader by default); an empty reader makes a conversion that
// needs the fallback fail.
void set_resampled_file_reader(ResampledFileReader reader);

// Whether libsoxr is used. It is linked in and always preferred; turning it
// off selects the fallback conversion (diagnostics and tests).
bool soxr_available();
void set_soxr_available(bool available);

// Prefix of the fallback's temporary files in the system temporary folder.
inline constexpr const char* FALLBACK_TEMP_PREFIX = "qm_merge_rs_";

}  // namespace qm::model
