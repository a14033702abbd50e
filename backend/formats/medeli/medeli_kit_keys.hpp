#pragma once
// What the kit writer decides per region or key beside the audio: the drum
// key, the choke group, the numbering of choke groups into the kit's eight,
// and the envelope bytes of newly built kit zone blocks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::medeli {

// The first non-null of drum_key, lokey, pitch_keycenter as an integer
// (reals cut toward zero), clamped to 0..127; 60 when none is set. A value
// that does not convert fails with the conversion error.
std::int64_t drum_key(const qm::Json& region);

// The first of chokeGroup, choke_group, exclusive_group that reads as an
// integer above 0; 0 when none does.
std::int64_t choke(const qm::Json& region);

struct ChokeMap {
  std::map<std::int64_t, std::int64_t> mapping;  // requested group -> kit group 1..8
  std::vector<std::int64_t> merged;              // groups that had to share kit group 8, ascending
};
ChokeMap choke_map(const std::vector<std::int64_t>& groups);

// The ten kit envelope bytes of a region's envelope, or nullopt when it has
// none of the four fields.
std::optional<std::string> kit_aeg_bytes_from_adsr(const qm::Json& region);

}  // namespace qm::formats::medeli
