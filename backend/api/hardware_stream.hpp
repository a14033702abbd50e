#pragma once
// The hardware capture's routes: the cancel of the running capture.
#include "common/value.hpp"

namespace qm::api {

// POST /api/sample/hardware/cancel: the cancel line to the running capture
// worker; never waits for it.
Json cancel_hardware_capture();

void install_hardware_stream_routes();

}  // namespace qm::api
