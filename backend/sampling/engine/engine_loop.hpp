#pragma once
// The loop services a sampling run uses: the loop engine of the analysis
// library (best-loop search and the engine's own crossfade) as a LoopEngine,
// the option record of the loop search service, and the hook through which
// the Kontakt loop capture reaches that service.
#include <cstdint>
#include <functional>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "sampling/engine/sampling_prims_loop.hpp"

namespace qm::sampling {

// The engine a run uses: the process-wide one when it is usable, else
// find_best_loop and apply_loop_crossfade of the analysis library directly
// (options are the engines' own keyword names).
LoopEngine run_loop_engine();

// The 24 options of the loop search service with their defaults, then
// `overrides` on top (keys as the service names them).
Json auto_loop_options(const Json& overrides = Json::object());

// smart_auto_loop(audio, sample_rate, options) of the loop search service:
// the best-loop search result record, unchanged.
using SmartAutoLoopFn =
    std::function<Json(const AudioBuffer<float>& audio, std::int64_t sample_rate, const Json& options)>;

// Stands in while no loop search service is bound in this process: every call
// throws RuntimeError "loop search service unavailable", which the loop
// capture turns into a take that needs review.
Json smart_auto_loop_unavailable(const AudioBuffer<float>& audio, std::int64_t sample_rate, const Json& options);

// The process-wide loop search service of sampling runs (bound by the
// executable); smart_auto_loop_unavailable while none is bound.
void set_smart_auto_loop(SmartAutoLoopFn fn);
SmartAutoLoopFn bound_smart_auto_loop();

}  // namespace qm::sampling
