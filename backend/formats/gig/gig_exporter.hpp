#pragma once
// The GIG export: region records in, one GIG file out. Planning reads sample
// headers only (which regions take part, which waves they share, velocity
// dimensions, key groups, instruments, the planned size); the writing then
// streams one wave's PCM at a time into a temporary file beside the target,
// fills in the pool table and the sizes, and moves the file into place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "formats/gig/gig_chunks.hpp"

namespace qm::formats::gig {

// The sample file of a region, or nullopt when it has none.
using ResolvePath = std::function<std::optional<std::string>(const qm::Json& region)>;

// Writes `out_path` (made absolute; its folder is created) and answers the
// result record: path, instrument_name, instrument_count, instrument_names,
// size_bytes, regions_exported, regions_skipped, release_regions_skipped,
// legato_regions_skipped, round_robin_takes_skipped, waves, pcm_bytes,
// warnings, hardware_verified. Refusals throw GIGExportError; an older file
// at the path stays untouched on every failure. Without a resolver a
// region's absolute_path (else its sample) is taken when it is an absolute
// path; a relative one counts as no file.
qm::Json export_gig(const qm::Json& regions, const std::filesystem::path& out_path,
                    const qm::Json& instrument_name = nullptr, const ResolvePath& resolve_path = {});
// The same on records the caller reads no more: each is let go (made null,
// the list keeping its length) once the plan has read it, so that a bank's
// records and the file's plan are not held at once. A record with a key
// switch stays, for the warning that names it. The file and the record
// answered are those export_gig makes of the same regions.
qm::Json export_gig_taking(qm::Json& regions, const std::filesystem::path& out_path,
                           const qm::Json& instrument_name = nullptr, const ResolvePath& resolve_path = {});

// How many of the (lokey, hikey) ranges share at least one key with a range
// at another position of the list (bounds included).
std::int64_t count_overlapping_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);

// The pool table's offsets as unsigned 32-bit little-endian words.
std::string pool_offset_words(const std::vector<std::int64_t>& offsets);

}  // namespace qm::formats::gig
