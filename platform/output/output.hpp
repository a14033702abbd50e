#pragma once
// The audio output layer of the real-time engine, over PortAudio. The default
// output is the JACK host API's default output when PortAudio lists one, else
// PortAudio's own default output. The engine never starts an audio server:
// JACK_NO_START_SERVER is set to 1 before PortAudio starts, unless the caller
// already chose a value.
#include <optional>
#include <string>

namespace qm::rt {

// The only output back end; device modes print it.
const char* output_backend_name();
// Back-end and device choice from the command line: there is nothing to
// choose, so every request is refused (false).
bool set_output_backend(const char* backend, const char* device);
bool set_asio_dll_override(const char* path);
// Always empty: no ASIO here.
std::string list_asio_drivers();

// The default output device's own sample rate, or none when PortAudio cannot
// start or lists no output. Starts and stops PortAudio.
std::optional<double> default_output_device_rate();

// The engine's rate rule: the device's rate when it is finite and within
// 8,000..384,000 Hz, else 48,000; then QM_TEST_RATE (`test_rate`, a decimal
// number, null when unset) replaces it when it lies within 8,000..384,000.
double choose_engine_sample_rate(std::optional<double> device_rate, const char* test_rate);
// The rule applied to the default output device and the environment.
double initial_engine_sample_rate();

inline constexpr double MIN_ENGINE_RATE = 8000.0;
inline constexpr double MAX_ENGINE_RATE = 384000.0;
inline constexpr double FALLBACK_ENGINE_RATE = 48000.0;

}  // namespace qm::rt
