#pragma once
// The preflight worker (`--qm-worker preflight`): the readiness test render
// before sampling, in a process of its own so that an instrument that crashes
// or hangs takes down only this process. It reads one JSON request from the
// whole of standard input:
//   {"plugin_path", "output_dir", "sample_rate": 48000, "input_gain_db": 0.0,
//    "test_note": 60, "plugin_state": base64 or null}
// loads the instrument (restoring the state), renders one test note offline,
// writes it as a 24-bit WAV in "<output_dir>/Samples", reads back its peak,
// writes and reads back sampler metadata, removes the file and answers one
// JSON line {"status": "Passed"|"Failed", "message", "details"}; exit status 0
// after "Passed", 1 otherwise. Standard output carries nothing but the reply.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::plugins {

inline constexpr int PREFLIGHT_DEFAULT_SAMPLE_RATE = 48000;
inline constexpr int PREFLIGHT_DEFAULT_TEST_NOTE = 60;
inline constexpr double PREFLIGHT_RENDER_SECONDS = 1.5;
inline constexpr double PREFLIGHT_WARMUP_SECONDS = 0.2;
inline constexpr int PREFLIGHT_LOOP_START = 100;
inline constexpr int PREFLIGHT_LOOP_END = 1000;

struct PreflightRequest {
  Json plugin_path;  // as sent: a text, or null when absent
  Json output_dir;
  std::int64_t sample_rate = PREFLIGHT_DEFAULT_SAMPLE_RATE;
  double input_gain_db = 0.0;
  std::int64_t test_note = PREFLIGHT_DEFAULT_TEST_NOTE;
  Json plugin_state;
};

// Reads the request record; defaults only for absent keys. Throws ValueError
// or TypeError for a record that is no object or a field that cannot be
// converted.
PreflightRequest preflight_request_from(const Json& payload);

// The file and metadata steps, on a test file that exists only during the test.
// Writes channel-first audio as 24-bit PCM WAV (clipped to full scale).
void write_preflight_test_file(const std::filesystem::path& path, const AudioBuffer<float>& audio, int sample_rate);
// The largest absolute sample of the file as read back.
double preflight_file_peak(const std::filesystem::path& path);
// 20 log10(peak) above 1e-05, else -90.0.
double preflight_peak_db(double peak);
struct MetadataCheck {
  bool write_success = false;
  bool read_success = false;
};
// Writes the root note and the forward loop 100..1000, then reads them back.
MetadataCheck check_preflight_metadata(const std::filesystem::path& path, std::int64_t test_note);

// The worker's entry; argv is not used. Returns the exit status.
int preflight_main(const std::vector<std::string>& argv);

}  // namespace qm::plugins
