#pragma once
// The one check of a sampling request's plan that every sampling road runs
// before anything is played or written: the note range, the velocity layers,
// the round robins, the take times, the bit depth and the sample rate. A
// value the runs would clamp, replace or ignore is refused here, with the
// same text on every road.
#include <optional>
#include <string>

#include "common/value.hpp"

namespace qm::sampling {

// The refusal of `payload` (a request body already read by its request
// model), or nullopt when its plan can be sampled. Keys a road's model does
// not have are left alone.
std::optional<std::string> sampling_plan_refusal(const Json& payload);

}  // namespace qm::sampling
