#pragma once
// The hardware sampling plan: what the hardware capture worker reads as the
// first line of its input for one run, and the readiness checks derive their
// configuration from.
#include <string>

#include "common/value.hpp"

namespace qm::api {

inline constexpr const char* HARDWARE_LEGATO_REFUSAL =
    "Legato capture is not available for hardware yet: a legato transition has no silence-to-sound edge to align "
    "against. Turn Legato Up/Down off to continue.";

// The hardware options of a request as the worker reads them: all 27
// fields in their order, defaults filled in, unset optional ones as null;
// keys that are no option are dropped.
Json hardware_options_record(const Json& options);

// The plan of a validated hardware sampling request: the real-time plan
// with the request's rate (48000 for 0), the project workspace as output
// folder (registered as an allowed root), the hardware options, the capture
// mode "hardware" and only the ordinary note jobs. ValueError with
// HARDWARE_LEGATO_REFUSAL when legato capture is asked for, before any
// workspace lookup; job-builder and workspace failures pass through.
Json build_hardware_plan(const Json& payload);

}  // namespace qm::api
