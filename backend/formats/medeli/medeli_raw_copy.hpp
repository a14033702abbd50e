#pragma once
// Unchanged imported zones rebuilt from the bytes the reader kept, so that
// a voice or kit read and written again keeps its zone records, entries and
// blocks.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "formats/medeli/medeli_fingerprint.hpp"
#include "formats/medeli/medeli_zone_encode.hpp"

namespace qm::formats::medeli {

// The region's stored zones as encoded zones, one per stored zone in stored
// order, or nullopt when they cannot be used: a zone count other than the
// audio's channel count, a changed region, an extent shorter than the loop
// or longer than its channel, or stored bytes our own reader would refuse
// (a record other than 156 bytes, an entry under 4, a block under 100).
// VoiExportError "<name>: the kept Medeli zone data is damaged (<what>)"
// for metadata that is missing, not hexadecimal or names no channel.
std::optional<std::vector<EncodedZone>> raw_zones(const qm::Json& region,
                                                  const std::vector<std::vector<std::int16_t>>& channels,
                                                  const qm::Json& meta, const FingerprintFn& fingerprint_of = {},
                                                  std::string_view fingerprint_key = "fingerprint");

}  // namespace qm::formats::medeli
