#pragma once
// The hardware capture's routes: the sampling run as an event stream that
// relays the capture worker, and the cancel of the running capture.
#include <optional>
#include <string>
#include <vector>

#include "api/readiness/hardware_routes.hpp"
#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

inline constexpr double HARDWARE_PLAN_WRITE_TIMEOUT_S = 5.0;
inline constexpr std::size_t HARDWARE_STDERR_TAIL_LINES = 20;
inline constexpr std::size_t HARDWARE_STDERR_MESSAGE_LINES = 8;
inline constexpr std::size_t HARDWARE_STALL_TAIL_CHARS = 600;
inline constexpr std::size_t HARDWARE_EXIT_TAIL_CHARS = 800;
inline constexpr double HARDWARE_PANIC_RUN_TIMEOUT_S = 8.0;
// A worker hung while closing must not pin the request thread and the slot.
inline constexpr double HARDWARE_EXIT_WAIT_S = 10.0;
// How often a quiet capture looks whether its client is still there.
inline constexpr double HARDWARE_CLIENT_CHECK_S = 0.2;

struct HardwareStreamOptions {
  // Empty: this program as the "hardware_capture" worker in mode "capture",
  // with the runtime marker. Otherwise the whole command line (tests).
  std::vector<std::string> command;
  // How the MIDI panic after an abnormal end is run.
  HardwareRunOptions panic;
  std::optional<double> startup_timeout_s;  // default HARDWARE_WORKER_STARTUP_TIMEOUT_S
  double poll_s = 1.0;
};

// What the route runs with; tests replace the worker's command lines.
HardwareStreamOptions& hardware_stream_options();

// POST /api/sample/hardware: one capture run relayed as "data: <json>\n\n"
// events to `out`. Returns when the worker has ended and the slot is free;
// a departed client (ClientDisconnected from `out`) passes through the same
// clean-up and is rethrown.
void run_hardware_sampling(const Json& payload, http::StreamWriter& out, const HardwareStreamOptions& options);

// The route's streamed answer for a bound HardwareSamplePayload.
http::Response hardware_sampling_response(Json payload);

// POST /api/sample/hardware/cancel: the cancel line to the running capture
// worker; never waits for it. HttpError 409 when no capture is running.
Json cancel_hardware_capture();

void install_hardware_stream_routes();

}  // namespace qm::api
