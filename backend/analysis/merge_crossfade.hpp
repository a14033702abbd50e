#pragma once
// The loop engine's seam crossfade in the form the wave merge of the model
// layer calls it; bound there at start-up.
#include "model/wave_merge.hpp"

namespace qm::analysis {

model::LoopCrossfadeFn loop_engine_crossfade();

}  // namespace qm::analysis
