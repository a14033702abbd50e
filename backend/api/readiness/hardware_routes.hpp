#pragma once
// The hardware one-shot routes: play and measure a test note, send a MIDI
// panic, and check the whole rig before a run. Each request runs the
// hardware capture worker once in a one-shot mode and answers what it said;
// every failure of the worker becomes a record with an "error" text.
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

inline constexpr double HARDWARE_TEST_NOTE_TIMEOUT_S = 30.0;
inline constexpr double HARDWARE_PANIC_TIMEOUT_S = 10.0;
// A MIDI system that does not answer holds the port list no longer.
inline constexpr double HARDWARE_LIST_PORTS_TIMEOUT_S = 10.0;
inline constexpr double HARDWARE_PREFLIGHT_TIMEOUT_S = 90.0;
inline constexpr std::size_t HARDWARE_STDERR_LINES = 6;
inline constexpr std::size_t HARDWARE_STDERR_LOG_CHARS = 800;

struct HardwareRunOptions {
  // Empty: this program as the "hardware_capture" worker in the mode, with
  // the runtime marker. Otherwise the whole command line (tests).
  std::vector<std::string> command;
  double term_grace_s = 2.0;
};

// One worker run in `mode` with `payload` as its whole input: the last JSON
// object line of its output whatever its exit status, else {"error": the
// last six standard-error lines, or the exit-code text}, or {"error": the
// time-out text} once it was stopped. Its standard error is echoed on our
// standard output as one "[HARDWARE WORKER] " line. Throws OSError only when
// the worker cannot be started.
Json run_hardware_worker(const std::string& mode, const Json& payload, double timeout_s = 30.0,
                         const HardwareRunOptions& options = {});

// The MIDI port lists read by the worker in its "list-ports" mode, in the
// reply of GET /api/midi/ports; a worker that fails or dies answers
// `available` false with "MIDI system error: <its error>".
Json midi_ports_from_worker(const HardwareRunOptions& options = {});

// {"status": "Not Ready", "checks": {check: {"status": "Failed", message, details {}}}}
Json hardware_not_ready(const std::string& check, const std::string& message);

// The three handlers; `payload` is the validated request model.
Json hardware_test_note(const Json& payload, const HardwareRunOptions& options = {});
Json hardware_panic(const Json& payload, const HardwareRunOptions& options = {});
// The worker's configuration for a preflight of `plan` (built from `payload`).
Json hardware_preflight_config(const Json& payload, const Json& plan);
Json hardware_preflight(const Json& payload, const HardwareRunOptions& options = {});

void install_hardware_routes();

}  // namespace qm::api
