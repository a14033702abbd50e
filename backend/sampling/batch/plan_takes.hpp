#pragma once
// The takes a sampling plan asks for, against the takes a run that stopped
// short left under their names: the plan's layers and a failed-job record
// for every asked take that was not written, so that the end of such a run
// names what it cost as a finished run's failed jobs would.
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/engine/sampling_settings.hpp"

namespace qm::sampling {

struct PlanAccount {
  // The layer list a run of the whole plan ends with.
  std::vector<std::string> layers;
  // {"label", "velocity", "error"} for each asked sustain take (by its job)
  // and legato transition that `finished` does not hold, in plan order.
  std::vector<Json> failed_jobs;
};

// `finished`: the region records of the takes on disk. `reason`: the error
// given to each take not written.
PlanAccount account_for_plan(const SamplingSettings& s, const std::vector<Json>& finished, const std::string& reason);

}  // namespace qm::sampling
