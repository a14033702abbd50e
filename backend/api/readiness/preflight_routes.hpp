#pragma once
// The readiness report of a plug-in sampling run: eight sections (the
// plug-in and its live worker, the audio engine, the configuration, the
// output folder, and four that a one-note test render in a worker of its
// own fills) and one verdict.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::api {

inline constexpr const char* PREFLIGHT_PROBE_NAME = ".preflight_write_test";

// The request, read once at the door.
struct PreflightRequest {
  std::string path;
  std::int64_t sample_rate = 0;
  std::int64_t blocksize = 0;
  std::string project_name;
  std::string output_dir;
  std::int64_t range_start = 0;
  std::int64_t range_end = 0;
  std::int64_t sample_every = 0;
  std::int64_t velocity_layers = 0;
  std::int64_t round_robin = 0;
  double sustain_seconds = 0.0;
  double release_seconds = 0.0;
  bool one_shot = false;
  std::string auto_loop_mode;
  double input_gain_db = 0.0;
};
PreflightRequest preflight_request_from(const Json& payload);

// One section: {"status", "message", "details"}.
Json preflight_section(const std::string& status, const std::string& message, Json details);

struct PluginFacts {
  bool selected = false;
  bool is_vst2 = false;
  bool loaded = false;
  bool process_healthy = false;
  std::string load_error;  // the load status's error text
};
Json plugin_section(const PluginFacts& facts);

struct AudioDeviceFacts {
  bool active = false;
  std::string device_name = "None";
};
Json audio_engine_section(const PreflightRequest& request, const AudioDeviceFacts& device, const Json& underruns);

struct RangeFacts {
  bool start_valid = false;
  bool end_valid = false;
  bool order_valid = false;
  bool all() const { return start_valid && end_valid && order_valid; }
};
RangeFacts range_facts(const PreflightRequest& request);
Json config_section(const PreflightRequest& request);

struct OutputFacts {
  bool dir_valid = false;
  bool exists = false;
  bool writable = false;
  bool samples_creatable = false;
  bool project_name_valid = false;
};
// Creates the output folder and its "Samples" folder when missing, and
// proves the folder writable with a probe file that is created exclusively
// (never through a link; a taken name gets a numbered variant) and removed
// again. Any failure leaves the later facts false.
OutputFacts probe_output_folder(const PreflightRequest& request);
Json output_section(const OutputFacts& facts);

// The four sections the test render fills, as they stand when it does not
// run (fresh records every call).
struct RenderSections {
  Json test_sampling;
  Json levels;
  Json midi_preview;
  Json export_checks;
};
RenderSections render_sections_not_run(double input_gain_db);

struct PreflightRenderOptions {
  std::vector<std::string> command;         // empty: this program as the "preflight" worker
  std::optional<double> timeout_s;          // empty: the plug-in's load budget (90 s, 180 s for Kontakt)
  std::function<Json()> capture_state;      // empty: the live plug-in's state
  std::optional<std::int64_t> sample_rate;  // empty: the live worker's rate
  double term_grace_s = 2.0;
};

// The mean of the range with its fraction dropped.
std::int64_t preflight_test_note(const PreflightRequest& request);

// The one-note render in the preflight worker and what its reply puts into
// the four sections. Never throws for a failed render: every outcome ends
// as section statuses and messages.
void run_preflight_test_render(const PreflightRequest& request, const RangeFacts& range, RenderSections& sections,
                               const PreflightRenderOptions& options = {});

// "Not Ready" when a section failed, else "Ready with Warnings" when one
// warned, else "Ready to Sample".
std::string preflight_verdict(const Json& checks);

// The handler of POST /api/preflight; `payload` is the validated request.
Json run_preflight_check(const Json& payload, const PreflightRenderOptions& options = {});

void install_preflight_route();

}  // namespace qm::api
