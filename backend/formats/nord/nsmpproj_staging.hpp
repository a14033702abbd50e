#pragma once
// Bringing a region's sample into a Nord export folder: a whole copy, or a
// cut of its trimmed span with short fades at the cut ends, and the staged
// record that describes the file really written (frames, rate, loop points
// counted from its first frame).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/value.hpp"

namespace qm::formats::nord {

// The span [start, end) of `source` to cut, or nullopt to copy it whole (no
// trim asked for, the trim is the whole file, or the file is unreadable).
std::optional<std::pair<std::int64_t, std::int64_t>> trim_span(const std::string& source, const qm::Json& region);

// Cuts `span` of `source` into `target` in the source's container and
// encoding, with fades at cut ends, and returns the staged record. Every
// failure passes on; nothing is left at `target` then. With `batch`, the cut
// is written through it and may still be pending when this returns.
qm::Json write_trimmed(const std::string& source, const std::string& target, const qm::Json& region,
                       std::pair<std::int64_t, std::int64_t> span, qm::AtomicBatch* batch = nullptr);

// The region's loop survives into a Nord zone: loop_mode exactly
// "loop_forward" and integer loop points with end after start.
bool is_forward_loop(const qm::Json& region);

// The record completed from the file at `path` (its rate; its frame count
// when the record has none and does not loop); the record unchanged when
// the file cannot be examined.
qm::Json describe_copy(const std::string& path, qm::Json region);

}  // namespace qm::formats::nord
