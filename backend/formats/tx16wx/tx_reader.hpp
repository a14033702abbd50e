#pragma once
// TX16Wx programs and performances as region records with an import report.
// A program whose zones each play one key and that uses wave matrices is
// read as a drum kit (one layer per key, a DRUM_KIT instrument with key
// assignments and a file-declared "drums" verdict); any other program is
// layered by group name. Samples are referenced where they lie: nothing is
// copied, converted or written.
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::tx16wx {

// Work per file is bounded: a program stops at this many zones and
// wave-matrix cells, a performance at these many slots or records.
inline constexpr std::int64_t MAX_TXPROG_ZONES = 65536;
inline constexpr std::int64_t MAX_TXPERF_SLOTS = 128;
inline constexpr std::int64_t MAX_TXPERF_RECORDS = 65536;

// The import result of a program, or nothing when no file exists at the
// path or its document cannot be loaded. `from_txperf` (a performance slot)
// lets a single-key matrix program be a drum kit without family names.
std::optional<Json> read_txprog(const std::string& txprog_path,
                                const std::optional<std::string>& extract_dir = std::nullopt, bool from_txperf = false);

// Every slot's program read and merged into one result (one slot: that
// slot's result; none: an empty result whose report's errors say why), or
// nothing when no file exists at the path or its document cannot be loaded.
std::optional<Json> read_txperf(const std::string& txperf_path,
                                const std::optional<std::string>& extract_dir = std::nullopt);

}  // namespace qm::formats::tx16wx
