#pragma once
// Legato note pairs: which transitions a sampling run records. Each sampled
// root is joined to its neighbouring sampled root below ("up") or above (any
// other direction), once per capture velocity.
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace qm::sampling {

// Pairs {"source", "target", "velocity", "lo_vel", "hi_vel"} ordered by target
// root, then job order. Reads "root_key" of every job and "capture_velocity",
// "lo_vel", "hi_vel" of the jobs that get a pair; a missing one throws
// KeyError, root keys that cannot be ordered throw TypeError.
std::vector<Json> legato_pairs(const std::vector<Json>& jobs, std::string_view direction);

}  // namespace qm::sampling
