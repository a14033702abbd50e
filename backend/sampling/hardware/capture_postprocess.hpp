#pragma once
// What a hardware capture does with each take: level measurements, the
// head alignment at the instrument's attack, the finishing steps, the WAV
// with its region record, and the run's instrument files.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"

namespace qm::sampling {

// The silence level of a hardware take (dBFS).
inline constexpr double SILENCE_DB = -70.0;

// Per frame, the largest absolute sample over the channels.
std::vector<float> _mono_view(const AudioBuffer<float>& take);
// Peak level in dBFS; -90.0 for no samples or a peak at or below 1e-9.
double peak_db_of(const AudioBuffer<float>& take);
// The percentile of the RMS of whole windows of the peak envelope, in dBFS.
double estimate_noise_floor(const AudioBuffer<float>& take, double sample_rate, double window_ms = 1.0,
                            double percentile = 95.0);

struct OnsetOptions {
  double search_from_frame = 0;
  double noise_floor_db = -90.0;
  double margin_db = 12.0;
  std::optional<double> search_ms = 500.0;  // nullopt: to the end of the take
  double window_ms = 1.0;
};
// The frame at which the attack begins, or nullopt when none reaches the
// trigger within the search span.
std::optional<std::int64_t> detect_onset_frame(const AudioBuffer<float>& take, double sample_rate,
                                               const OnsetOptions& options = {});

struct AlignOptions {
  std::int64_t note_on_frame = 0;
  std::optional<double> measured_latency_ms;
  double pre_roll_ms = 300.0, lead_in_ms = 3.0, onset_margin_db = 12.0;
  std::optional<double> onset_search_ms = 500.0;
};
// The take cut to begin `lead_in_ms` before the attack, and the alignment
// record {alignment, noise_floor_db, onset_frame, latency_ms, silent}.
std::pair<AudioBuffer<float>, Json> align_capture_head(const AudioBuffer<float>& audio, double sample_rate,
                                                       const AlignOptions& options = {});

struct FinalizeOptions {
  std::string channel_mode = "Auto";
  double input_gain_db = 0.0;
  bool trim_silence = false;
  double trim_threshold = -60.0;
};
// Gain, channel mode, DC removal, optional silence trim and the 50 ms tail fade.
AudioBuffer<float> finalize_capture_audio(const AudioBuffer<float>& audio, double sample_rate,
                                          const FinalizeOptions& options = {});

struct CaptureRegionOptions {
  std::string samples_abs, samples_rel;
  double sample_rate = 48000;
  std::string wav_subtype = "PCM_24";
  int expected_channels = 2;
  std::int64_t root = 60, lo_key = 60, hi_key = 60, lo_vel = 1, hi_vel = 127, capture_velocity = 100, layer_index = 0;
  std::string layer_name = "Sustain", trigger = "attack";
  std::int64_t rr = 1, rr_count = 1;
  std::string capture_mode = "hardware";
  Json extra = nullptr;
  // False: the file is already there (a take an earlier run finished), only
  // its record is made.
  bool write = true;
};
// Writes the take as "<samples_abs>/<filename>" (over its reserved name) with
// a smpl chunk and returns its 52-key region record, `extra` merged last. A
// take to write holding a sample that is no number is refused (ValueError)
// before anything is written; full-scale DC is named in the record's
// "warnings".
Json build_capture_region(const AudioBuffer<float>& take, const std::string& filename,
                          const CaptureRegionOptions& options);

// The sidecar text of a hardware run (file style).
std::string capture_sidecar_text(const std::string& project_name, const std::vector<Json>& regions,
                                 std::int64_t sample_rate, const std::string& channel_mode);
// The SFZ text of a hardware run: regions by key, velocity and round robin.
std::string capture_sfz_text(const std::string& project_name, const std::vector<Json>& regions);
// Refuses ("Invalid project name: ...") a name that is empty, "." or "..",
// or holds "/" or a control character: it names a file in the output folder.
void check_capture_project_name(const std::string& project_name);
// Writes "autosampler.json" and "<project>.sfz" into the output folder, each
// through a temporary renamed into place; returns the SFZ path. Throws on
// failure, leaving no partial file.
std::string write_capture_project_files(const std::string& output_dir, const std::string& project_name,
                                        const std::vector<Json>& regions, std::int64_t sample_rate,
                                        const std::string& channel_mode);

}  // namespace qm::sampling
