#pragma once
// The drum-kit model built from the project state the front-end edits: one
// assignment per key range and layer name, each with velocity layers and
// round-robin takes, in key order, plus the kit-wide settings. Bad values
// fall back to defaults; only a value of the wrong kind where a key/value
// record or list is needed (TypeError), the velocity-layer-count error and
// an overflow of the coercions reach the caller.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sfz {

// The kit record: id, name, drumAssignments, metadata (velocityToVolume,
// roundRobinMode, sourceLayerCount), and under model::KIT_BUILD_WARNINGS,
// when there is any, what the building left out or changed, for the
// export's answer. The project state is only read.
Json build_sfz_drum_kit(const Json& project_state);
// The same from a project state that is the caller's to give up: each
// region record is let go once its drum is built, so that a bank's records
// and its kit are not held whole at once. The state's other values stay.
Json build_sfz_drum_kit_taking(Json& project_state);

// --- The steps below build_sfz_drum_kit, open for their own tests ---

// MIDI key -> text form of the project's key name or category.
using KeyTexts = std::map<std::int64_t, std::string>;

// The regions of one key range and one layer name. The pointers refer into
// the project state, which outlives the bucket.
struct KeyBucket {
  Json key_low;   // integer or null
  Json key_high;  // integer or null
  Json midi_key;  // integer or null: that of the first region
  std::string layer_name;
  Json choke_group_id;               // first active one of its regions, else the first region's
  Json choked_by_group_ids;          // first true one of its regions, else the first region's
  const Json* layer_meta;            // the layer entry of the first region (an empty record when flat)
  std::vector<const Json*> regions;  // arrival order, never empty
  // The regions that are one half of a stereo drum, by side (-1 left, +1
  // right): both halves play, each under its own stack name.
  std::map<const Json*, int> stereo_halves = {};
};

// The root and key tracking the assignment writes, and the cents a take of
// `region` adds to its own detune so that it plays on each key of the drum
// at the pitch it played in the project: (key - root) times its tracking,
// plus its tune. A one-key drum plays its key as root and carries the whole
// distance in its takes' tuning.
struct DrumPitch {
  Json center;            // integer or null
  double tracking = 0.0;  // cents a key
};
DrumPitch drum_pitch(const KeyBucket& bucket);
double take_shift_cents(const Json& region, const KeyBucket& bucket);

// One assignment record (21 fields, plus `category` when the key has one).
Json build_assignment(const KeyBucket& bucket, const KeyTexts& key_names, const KeyTexts& key_categories);
// One round-robin take of `region`; the velocity bounds are those of its
// layer and serve only the generated id.
Json build_round_robin(const Json& region, const KeyBucket& bucket, std::int64_t velocity_low,
                       std::int64_t velocity_high);

}  // namespace qm::formats::sfz
