#pragma once
// What the sample store needs of each sound: a file title safe on every
// system, the channels joined into one frame-major block, and the 16-bit
// WAV file with the sound's root key and loop in its sampler chunk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::medeli {

// The 22 reserved device names ("CON", "PRN", "AUX", "NUL", "COM1".."COM9",
// "LPT1".."LPT9").
bool is_windows_device(std::string_view upper_name);

// A title without control characters, reserved characters, dot runs and
// device names; `fallback` when nothing is left.
std::string wav_title(const qm::Json& name, std::string_view fallback);

// The channels as one frame-major block as long as the longest channel,
// shorter channels padded with zeros. ValueError for no channels.
std::vector<std::int16_t> interleave(const std::vector<std::vector<std::int16_t>>& channels);

// A 16-bit PCM WAV file of the frame-major block, with `root` and the loop
// (start, end: end one past the last looped frame) in its sampler chunk.
void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> frame_major, int channels,
               int sample_rate, int root, std::optional<std::pair<std::int64_t, std::int64_t>> loop);

}  // namespace qm::formats::medeli
