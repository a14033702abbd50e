#pragma once
// The X7L export: a template library that the user chose, one of its
// library waveforms replaced by the project's samples (one key bank and one
// PCM copy per channel per region), template elements that would sound on
// top switched off and the kept ones widened, advisory notes on the kept
// elements' level and tuning, and the new library written through the
// template rewrite. The new PCM is streamed into the rewrite region by
// region, never held whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::x7l {

struct X7LExportOptions {
  qm::Json performance = nullptr;            // template performance: index, name or null
  qm::Json waveform = nullptr;               // waveform to replace: index, name or null
  std::optional<std::string> waveform_name;  // new name; empty or absent keeps the template's
  // A region's audio path (empty or null: none); absent reads "absolute_path".
  std::function<qm::Json(const qm::Json&)> resolve_path;
  // Called with the number of regions written so far before each region's
  // PCM is read and written; what it throws ends the export, nothing written.
  std::function<void(std::size_t regions_done)> on_region;
  // The 16-bit channels of files kept for their later regions, at most.
  std::uint64_t group_cache_bytes = std::uint64_t{256} << 20;
};

// Writes the new library at `out_path` and returns the rewrite's record with
// the export's figures and warnings; X7LExportError for every refusal, and
// nothing written then.
qm::Json export_x7l(const std::string& template_path, const qm::Json& regions, const std::string& out_path,
                    const X7LExportOptions& options = {});
// The same on records that are the export's own: each is folded where it
// lies, and the whole list let go once the key banks are planned, before
// any sample is read, so that a bank's records are not held while its
// samples are converted.
qm::Json export_x7l_taking(const std::string& template_path, qm::Json& regions, const std::string& out_path,
                           const X7LExportOptions& options = {});

}  // namespace qm::formats::x7l
