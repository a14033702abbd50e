#pragma once
// Writing a Medeli voice (.voi) from region records: the playable regions
// chosen, zones imported from a Medeli voice and untouched since copied
// byte for byte, every other region prepared and encoded (right channel
// first for stereo, identical channels stored once), layers numbered, waves
// shared and ordered, the header settled, and the file replaced in one step.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::medeli {

// The whole file image and the export report {zones, waves, conversions,
// dither, warnings, level_clipped, skipped_note_on, note_on_warnings}.
// Refusals are VoiExportError; a bad header difference map or a voice too
// large for the format's 32-bit offsets is a qm::ValueError.
std::pair<std::string, qm::Json> build_voi(const qm::Json& regions, std::optional<std::string> header = {});

// build_voi written atomically to `out_path`: each wave goes into the
// temporary as it is made, so the image is never held whole (a failed build
// or write leaves the old file and no temporary). The report gains path,
// bytes and hardware_verified (false).
qm::Json export_voi(const qm::Json& regions, const std::filesystem::path& out_path,
                    std::optional<std::string> header = {});
// The same for records the caller hands over: each region's record is let
// go (left null in the list, which keeps its length) once its zones are in
// the voice.
qm::Json export_voi(qm::Json&& regions, const std::filesystem::path& out_path, std::optional<std::string> header = {});
// The same, the report's "conversions" left empty and their records handed
// over in `conversions`, packed (qm::packed_json) in their order: a bank's
// are most of its report, and an answer can be written from them one at a
// time.
qm::Json export_voi_handing_conversions(qm::Json&& regions, const std::filesystem::path& out_path,
                                        std::vector<std::string>& conversions, std::optional<std::string> header = {});

}  // namespace qm::formats::medeli
