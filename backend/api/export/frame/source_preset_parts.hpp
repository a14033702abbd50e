#pragma once
// A bank read back whole, sent to a format whose file holds one instrument:
// one file per source preset, named after it, each written by the format's
// own writer into the export folder, as a bank editor would split it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/export/frame/sampler_export_frame.hpp"
#include "common/value.hpp"

namespace qm::api {

struct SourcePresetPart {
  std::string file_name;  // "<bank>-<program> <preset name><extension>", bank and program of three digits
  std::string name;       // the preset's own name (its file name's stem when it has none)
  Json regions = Json::array();
  // The positions of its regions in the list it was made from.
  std::vector<std::size_t> members;
};

// The regions by their source preset (model::sf2_region_source_preset), in
// the order the bank first names each; regions without one form a part of
// their own first, named after the export. Empty when fewer than two source
// presets are named: the export is one instrument, as asked. Without
// `copy_regions` a part names its regions by position only (`members`).
std::vector<SourcePresetPart> source_preset_parts(const Json& regions, const std::string& export_name,
                                                  const std::string& extension, bool copy_regions = true);

// Writes one file per part of `regions` (or, without parts, the one file of
// `target`) with `write_one`, each given a target of its own in the same
// folder. Without parts the report is the writer's own; with them it holds
// "parts", each part's report in order.
// `owned`, when not null, is `regions` itself, records no one reads after
// the writer: it may change them where they lie (fold them) rather than copy
// them, and let each go once it has written what it reads of it.
using WriteOne = std::function<Json(const Json& regions, Json* owned, const SamplerExportTarget& target)>;
Json write_source_preset_parts(const Json& regions, const SamplerExportTarget& target, const std::string& extension,
                               const WriteOne& write_one);
// The same on records the caller reads no more: each part's records are
// moved to its writer instead of copied (the list keeps its length, those
// records null), so that a part's records are let go once its file is
// written. Without parts the writer gets `regions` as they are.
Json write_source_preset_parts_taking(Json& regions, const SamplerExportTarget& target, const std::string& extension,
                                      const WriteOne& write_one);

// The reports of such a write, one per file written: "parts", or the report
// itself.
std::vector<Json> part_reports(const Json& report);

// The 409 for a part's file that is there already, for each part of the
// request's regions (run only when not asked to overwrite).
void refuse_existing_parts(const Json& regions, const SamplerExportTarget& target, const std::string& extension);

// The parts' warnings as one list, each distinct line once.
Json merged_part_warnings(const std::vector<Json>& reports, const char* key = "warnings");

// One report of the parts' reports (with no "parts", the report itself):
// the first part's fields, each whole number summed over the parts, the
// warnings merged (merged_part_warnings), and beside them "instrument_count"
// and "<path_key>s", the list of every part's `path_key`.
Json merged_part_report(const Json& report, const std::string& path_key);

}  // namespace qm::api
