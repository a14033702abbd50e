#pragma once
// Export verification of a written SoundFont 2 bank: a summary of what the
// bank holds, and a hard check of that summary against the regions the
// writer was given (rebuilt with the same naming, span and loop rules).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2 {

// The bank's presets, instruments, preset generators, samples, linked stereo
// pairs, sample zones and looping zones, as the record
// {preset, presets, instrument, instruments, presetGenerators, samples,
// stereoPairs, zones, loopsEnabled}; logs eight "[SF2 EXPORT VERIFY]" lines.
// A file that is no bank gives an empty summary; a file that cannot be read
// throws its OSError.
qm::Json verify_sf2_export(const std::filesystem::path& path);

// {ok, failed, info, checks}: the fifteen named checks of the bank at `path`
// against `expected_regions` (the list handed to the writer) and the project
// name the writer got. Failed checks are results, not errors.
// `bank_regions`, when given, are the regions of `expected_regions` the
// writer chose (sf2_bank_region_refs of them, as its summary holds them):
// the check does not choose them again.
qm::Json verify_sf2_export_hard(const std::filesystem::path& path, const std::string& expected_name,
                                const qm::Json& expected_regions, bool split_stereo_to_mono = false,
                                const std::vector<const qm::Json*>* bank_regions = nullptr);

// One expected sample: the region it comes from (null, or a null record, for
// none), its side and its name. The region stays the caller's: a copy for
// each side of thousands of stereo regions doubled an export's memory.
struct Sf2ExpectedSample {
  const qm::Json* region = nullptr;
  std::optional<std::string> side;
  std::optional<std::string> name;
};
// Logs the side-by-side report of expected and written sample names.
void dump_sample_name_mismatch(const std::vector<Sf2ExpectedSample>& expected,
                               const std::vector<std::string>& actual_names);

}  // namespace qm::formats::sf2
