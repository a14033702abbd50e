#pragma once
// The chunk frames of a Kontakt patch ("hsin", "4KIN", "DSIN"), listed flat
// in the order their tags occur; the patch's zone payload and how compressed
// it looks; and the generic zone-record scan over a whole file. Byte scans
// only: nothing here touches the disk or throws on malformed data.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/value.hpp"

namespace qm::formats::kontakt {

inline constexpr std::size_t KONTAKT_MAX_NODES = 4096;

// Chunk nodes {tag, offset, size, version, data_start, data_end} of the
// window [start, end) (end clipped to the data), offsets absolute.
Json parse_kontakt_chunks(std::string_view data, std::size_t start = 0, std::optional<std::size_t> end = std::nullopt);
Json kontakt_tree_for_patch(std::string_view patch);
// Tag -> count in order of first appearance, added into `out` when given.
Json kontakt_tree_tags(const Json& nodes, Json* out = nullptr);
// {offset, size, version, entropy_bits, zero_byte_pct, looks_compressed} of
// the largest "DSIN" payload; null without one.
Json locate_zone_payload(std::string_view patch);
// The zone list of a patch: no zone-table format is decoded, so always null.
Json parse_kontakt_zones(std::string_view patch);
// Raw zone records {low_key, high_key, root_key, low_vel, high_vel} behind
// "zone", "ZONE", "samp" and "DSIN" tags anywhere in `data`.
Json parse_zones_from_chunks(std::string_view data);

}  // namespace qm::formats::kontakt
