#pragma once
// What the two exports that write Pa5X-safe waves (the hardware-safe sample
// set and the TX16Wx program) share: the 16-bit WAV writer, the Pa5X
// preparation of any audio written as such a wave, the loop check against
// the written file, and the sample record the Pa5X preflight sums.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/tx16wx/pa5x_export.hpp"

namespace qm::api {

// Frame-major 16-bit samples (`channels` per frame) as a 16-bit PCM WAV at
// `rate`, sample for sample. Throws RuntimeError with libsndfile's text.
void write_pcm16_wav(const std::filesystem::path& path, std::span<const std::int16_t> interleaved, std::size_t channels,
                     int rate);

// A wave written by write_pa5x_wave.
struct Pa5xWrittenWave {
  int out_sr = 0;
  std::int64_t frame_count = 0;
  std::int64_t channels = 0;
  std::vector<std::string> warnings;
};

// Frame-major audio at `sample_rate` made Pa5X-safe (two channels at most,
// 44100 Hz, 16 bits dithered for the transposition `down`/`up`, the report
// appended to `reports` when given) and written at `path`; `before_write`
// runs once the samples are ready, just before the file is made.
Pa5xWrittenWave write_pa5x_wave(const std::filesystem::path& path, const model::SampleArray<double>& frames,
                                double sample_rate, const Json& down, const Json& up, Json* reports,
                                const std::function<void()>& before_write = {});

// The loop kept unchanged when it fits the written wave (at least 32 frames,
// inside its `frame_count` frames), else dropped; the reason joins
// `warnings` and is logged as "[PA5X PREFLIGHT] <what> for <file>: <reason>".
formats::tx16wx::Pa5xLoop pa5x_checked_loop(const Json& loop_start, const Json& loop_end, std::int64_t frame_count,
                                            std::string_view what, const std::string& file_name,
                                            std::vector<std::string>& warnings);

// A written wave as its header gives it.
struct Pa5xWaveFacts {
  int sample_rate = 0;
  std::string bit_depth;
  std::string pcm_format;
  std::int64_t channels = 0;
  std::int64_t frame_count = 0;
  // The file's size when the wave is not at its final path yet.
  std::optional<std::int64_t> file_size_bytes;
};

// The preflight record of a written wave. Its id is the request region's
// `samplePoolItemId`, else its `sample`, else "region_<index>"; its name is
// the file name without extension; its size is `wave.file_size_bytes`, else
// that of `out_path` now; its musical fields come from `musical_region`.
Json pa5x_written_sample_entry(const Json& request_region, std::int64_t index, const std::string& file_name,
                               const std::string& src_path, const std::string& out_path, const Pa5xWaveFacts& wave,
                               const Json& loop_start, const Json& loop_end, const Json& sample_start,
                               std::vector<std::string> warnings, const Json& musical_region);

}  // namespace qm::api
