#pragma once
// The SoundFont 2 bank reader: a bank becomes region records with extracted
// WAV samples, layers per preset, instrument and choke group, map-mode
// detections and an import report. It never throws for a damaged bank: any
// failure is one "[SF2] ..." line on standard output and no result.
#include <filesystem>
#include <optional>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// More regions than this from one bank is taken as a damaged hierarchy
// (preset zones multiplying instrument zones) rather than an instrument.
inline constexpr std::size_t MAX_IMPORT_REGIONS = 100000;

// Reads the bank at `input_path`, extracting the samples its zones use into
// "<output_dir>/Samples". The import result record, or nullopt (a path to
// nothing gives nullopt silently; everything else logs why).
std::optional<qm::Json> read_sf2(const std::filesystem::path& input_path, const std::filesystem::path& output_dir);

}  // namespace qm::formats::sf2
