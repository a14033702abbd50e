#pragma once
// A monolith turned into regions: its samples extracted, each given a root
// from WAV metadata, its name (in the file's octave convention, checked per
// family) or measured pitch, families as layers with key ranges spread
// between roots, velocity bands and round robins; undecodable payloads kept
// as unresolved regions.
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::size_t PITCH_MAX_DETECTIONS = 512;

// The import result, or nullopt when the table of contents cannot be read
// or no extraction folder can be made. `nki_dir` and `extract_dir` are not
// consulted: the extraction folder follows from the content.
std::optional<Json> read_monolith_nki(std::string_view data, const std::string& project_name,
                                      const std::string& nki_dir = ".", const Json& extract_dir = nullptr);

}  // namespace qm::formats::kontakt
