#pragma once
// What an outside renderer is asked to render for a native sampling session,
// and the check of what it reports back: the run's capture keys, the render
// plan of note and legato items, and the manifest validation.
#include <cstdint>
#include <string>

#include "common/value.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace qm::sampling {

// The run's capture keys [note, velocity, rr] in job order. Jobs without a
// readable note, velocity or rr are left out; notes outside 0-127 or
// velocities outside 1-127 and repeated captures are refused.
Json expected_plan_keys(const Json& payload);

// One note item per capture key, then the legato items. Records the layer
// settings, item files and item keys in the session when slots are layered;
// nothing is written to the session when the plan is refused.
Json build_render_plan(SamplingSession& session, const Json& payload);

// The legato transitions of the payload, numbered from `start_index`, each
// with its time-sorted MIDI events [time, status, note, velocity].
Json legato_plan_items(const Json& payload, std::int64_t start_index = 0);

// ["L", source note, target note, velocity]; KeyError for a missing key and
// the conversion error for a value that is no integer.
Json legato_key(const Json& item);

// The payload itself when it is a non-empty record, else an empty one.
const Json& payload_or_empty(const Json& payload);

// "r" + index (at least five digits) + "_" + 16 random hex digits + ".wav".
std::string render_file_name(std::int64_t index);

// The validated render items, in manifest order. Silent renders are refused
// unless `silent` is given (then their keys are appended to it); silent
// ambience takes are appended to `silent_ambience` when given. With
// `expected_keys` the delivered captures must be exactly those keys.
Json validate_manifest(const SamplingSession& session, const Json& items, std::int64_t sample_rate,
                       std::int64_t channels, const Json* expected_keys = nullptr, Json* silent = nullptr,
                       Json* silent_ambience = nullptr);

}  // namespace qm::sampling
