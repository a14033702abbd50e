#pragma once
// The SFZ groups of a drum-kit model in file order: one group per
// assignment, velocity layer and (trigger, articulation) family, with its
// takes in playing order.
#include <cstdint>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sfz {

struct PlannedGroup {
  const Json* assignment;  // points into the kit, which outlives its plan
  Json trigger;
  std::string articulation;
  std::int64_t articulation_rank;
  Json velocity_low;
  Json velocity_high;
  Json layer_id;
  // Copies of the kit's takes, made after planning wrote their stackIndex,
  // so per-export changes to them stay off the kit.
  Json round_robins;
  std::int64_t seq_length;
  Json round_robin_mode;
  std::vector<std::string> stacked_voices;
};

// Plans `kit` (null or an empty record plan to nothing). Writes stackIndex
// into every take of the kit, so a kit is planned on one thread at a time.
// The mode is the first true of `round_robin_mode`, the kit's
// metadata.roundRobinMode and "SEQUENTIAL", used as it is.
std::vector<PlannedGroup> plan_sfz_regions(Json& kit, const Json& round_robin_mode = nullptr);
// The same for a kit that is planned once and then read for its drums
// alone: each take is moved into its group, not copied, and the kit's
// take lists are left empty.
std::vector<PlannedGroup> plan_sfz_regions_taking(Json& kit, const Json& round_robin_mode = nullptr);

// The group's eleven fields in order, the assignment copied (for logs and checks).
Json planned_group_record(const PlannedGroup& group);

}  // namespace qm::formats::sfz
