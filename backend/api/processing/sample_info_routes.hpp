#pragma once
// What the sample editor shows of one sample: its waveform (min/max pairs per
// block), its format facts and levels with a pitch guess, and a check of its
// channel count against a region's. Waveforms and levels are cached by path,
// modification time and size.
#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::api {

inline constexpr std::int64_t WAVEFORM_POINTS_MAX = 100000;

Json get_sample_waveform(const std::string& path, std::int64_t points);
Json get_sample_metadata(const std::string& path);
Json diagnose_sample_stereo(const std::string& path, std::optional<std::int64_t> metadata_channels);

// How many times sample data was read for a waveform or a level measurement
// (not answered from the cache) since the process started.
std::uint64_t sample_analysis_reads();

// Binds the three handlers to their rows of the route table.
void install_sample_info_routes();

}  // namespace qm::api
