#pragma once
// Writing a Medeli drum kit (.kit) from drum region records: regions grouped
// by drum key (later round-robin takes and key 0 left out and listed, a
// range region without a drum key copied onto every key of its range),
// choke groups settled into the kit's eight, each key's regions ordered by
// velocity, zones imported from a kit and untouched since copied byte for
// byte with their rates, every other region prepared (44.1 and 48 kHz kept)
// and encoded from the kit templates, waves shared and ordered, the kit
// header rebuilt, and the file replaced in one step.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/medeli/medeli_spilled_records.hpp"

namespace qm::formats::medeli {

// The whole file image and the report {keys, zones, waves, conversions,
// dither, warnings, skipped_round_robin, skipped_key0, level_clipped,
// choke_remapped, choke_merged}. Refusals are VoiExportError; a bad header
// difference map or a kit too large for the format's 32-bit offsets is a
// qm::ValueError.
std::pair<std::string, qm::Json> build_kit(const qm::Json& regions);

// build_kit written atomically to `out_path`; the report gains path, bytes
// and hardware_verified (false).
qm::Json export_kit(const qm::Json& regions, const std::filesystem::path& out_path);
// The same for records the caller reads no more: each is let go (left null
// in its place) once the last key that plays it is made, so a kit's records
// and its zones are not held whole together.
//
// With `lists`, the report's "conversions" and its dither "waves" are left
// empty and their entries handed over in `lists` (see SpilledRecords),
// in their order, out of memory: a big kit's are most of its report, and
// an answer can be written from them one at a time.
struct KitReportLists {
  SpilledRecords conversions;
  SpilledRecords dither_waves;
};
qm::Json export_kit_letting_go(qm::Json& regions, const std::filesystem::path& out_path,
                               KitReportLists* lists = nullptr);

}  // namespace qm::formats::medeli
