#pragma once
// One sound of a Medeli file (a mono zone or the two zones of a stereo pair)
// as one region: its audio taken from the file's PCM area and stored once
// as a WAV file, its playing parameters decoded, and under "medeli" what
// the writers need to write an untouched zone back byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/medeli/medeli_bytes.hpp"
#include "formats/medeli/medeli_store.hpp"
#include "formats/medeli/voi_parser.hpp"

namespace qm::formats::medeli {

// The parsed file as the region builder reads it: every wave's (offset from
// pcm0, size in bytes), its rates when the format keeps them per wave, and
// where the PCM area lies in `file`.
struct PcmView {
  const ByteSource& file;
  std::int64_t pcm0 = 0;
  std::int64_t pcm_size = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> waves;
  std::optional<std::vector<std::int64_t>> rates;
};

// The lowest and highest sample rates a stored WAV may have.
inline constexpr std::int64_t MIN_SAMPLE_RATE = 1000;
inline constexpr std::int64_t MAX_SAMPLE_RATE = 768000;

// The normalised region of one sound. The audio is read from the file one
// channel at a time, in blocks, straight into the sound's interleaved block.
qm::Json sound_region(const std::vector<const ParsedZone*>& sound, const PcmView& pcm, SampleStore& store,
                      const std::string& source, std::string_view fallback = "zone");

// Bytes as lower-case hexadecimal text.
std::string hex_text(std::string_view bytes);

// The file name without its folder and last extension; leading full stops
// begin no extension.
std::string file_title(const std::filesystem::path& path);

}  // namespace qm::formats::medeli
