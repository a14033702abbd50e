#pragma once
// Exporting regions as Korg multisamples: one KMP with its folder of mono
// KSF samples per velocity layer and per channel.
#include <functional>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::korg {

// The report: kmp_path, ksf_dir, kmp_files (kmp_path, ksf_dir, zones,
// velocity, channel per KMP), zones_written, zones_skipped, warnings.
// `resolve_path` answers a region's audio path (text or null); unset, the
// region's absolute_path. KorgKmpExportError when nothing can be exported
// or a KMP would hold too many records; every span is read before the
// first file is written.
qm::Json export_kmp(const qm::Json& regions, const std::string& out_path,
                    const std::optional<std::string>& instrument_name = std::nullopt,
                    std::function<qm::Json(const qm::Json&)> resolve_path = {});
// The same on records the caller reads no more: once the zones are chosen,
// every record but a zone's is let go (made null, the list keeping its
// length), so that what the export builds next takes their room. The files
// and the report are those export_kmp makes of the same regions.
qm::Json export_kmp_taking(qm::Json& regions, const std::string& out_path,
                           const std::optional<std::string>& instrument_name = std::nullopt,
                           std::function<qm::Json(const qm::Json&)> resolve_path = {});

}  // namespace qm::formats::korg
