#pragma once
// The legato run: for every (source, target) pair, velocity layer and round
// robin it renders, in one offline pass of an instrument, a source note still
// held when the target note starts, cuts the take at the target's onset,
// processes it like every sampled take, writes it as a legato sample with a
// sampler chunk on the target note, and collects a region record per take.
// With project files on it ends with "autosampler_legato_<direction>.json"
// and "<project_name>_legato_<direction>.sfz" in the output folder.
//
// The run executes on its caller's thread; its callbacks are called there
// too. A failing job is recorded and the run goes on; the run fails only
// when it recorded failures and wrote no take.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/legato/legato_timeline.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/take_writer.hpp"

namespace qm::sampling {

// The run's settings, typed by whoever reads the request or payload (the
// batch's settings, the legato worker, a shard's record); the run checks
// only what it cannot take. The pairs and the layers' velocities stay as
// given: the take names and region records carry each velocity in its
// given form.
struct SampleLegatoParams {
  // Required.
  std::string plugin_path;  // loaded only when `plugin` is absent
  std::filesystem::path output_dir;
  std::string project_name;         // no control or line-break characters
  std::string direction;            // "up" plans "LegUp" takes, anything else "LegDwn"
  Json pairs = Json::array();       // [{"source", "target", "velocity"?, "lo_vel"?, "hi_vel"?}, ...]
  Json velocities = Json::array();  // layers of the pairs without their own velocity

  std::int64_t source_velocity = 1;
  std::int64_t pre_trigger_ms = 200;
  std::int64_t overlap_ms = 60;
  double sustain_time = 3.0;         // finite
  double release_time = 1.5;         // finite
  std::int64_t sample_rate = 48000;  // above 0
  std::string bit_depth = "24";
  std::string channels = "Auto";  // any spelling normalize_channel_mode reads
  bool trim_silence = false;
  double trim_threshold = -60.0;  // finite
  double input_gain_db = 0.0;     // finite
  bool auto_tail_detect = true;   // no effect on a legato take
  bool add_release = false;
  std::int64_t round_robins = 1;
  std::optional<std::string> plugin_state;  // base64 raw state, applied when the run loads the instance
  ProgressCallback progress_callback;
  RenderTarget* plugin = nullptr;  // an instance already prepared; the caller keeps it
  std::int64_t plugin_latency_samples = 0;
  bool plugin_state_restored = false;
  bool preserve_plugin_state = true;  // false: the instance is reset before every take but the first
  bool write_project_files = true;
  bool return_regions = false;
  // Of the MIDI performance keys a legato take uses the hold notes, their
  // velocity and channel (zero-based), the pre-roll (the source note's lead
  // after the hold notes) and the tempo of the offline MIDI clock (a clock
  // already running on the calling thread stays in force); the keyswitch
  // and articulation messages have no effect on it.
  MidiPerformanceSettings midi;
  bool use_zero = false;
  PerfCallback perf_callback;
  std::function<bool()> should_cancel;  // asked before every job
  // Told each job (LegatoJob::to_record) before it renders.
  std::function<void(std::size_t index, const Json& job)> job_started;
  std::vector<Json>* failed_jobs_out = nullptr;
  // Told each take's region record once its WAV is whole and before it can
  // take its name.
  std::function<void(const Json& region)> on_take_written;
  bool replace_existing = false;  // no effect: a legato take never replaces a file

  PluginLoaders loaders = PluginLoaders::hosting_library();
};

struct LegatoRunResult {
  std::string sfz_path;       // the instrument file, written or not
  std::vector<Json> regions;  // in job order, or in SFZ order once the instrument was written
  // {"label", "velocity", "error"} of every job that wrote no take, in job order.
  std::vector<Json> failed_jobs;
  bool return_regions = false;
  bool write_project_files = true;
  // "Failed to write metadata JSON: <error>" text's error part when the
  // sidecar could not be written (the run still succeeded).
  std::optional<std::string> sidecar_error;
  // Seconds spent in the takes' renders, in their processing (onset cut to
  // levels, progress report, layout and record; the name claims not counted)
  // and in their file writes, counted as a sampling run's result counts them.
  double render_seconds = 0.0;
  double process_seconds = 0.0;
  double write_seconds = 0.0;

  // What the run answers: the regions when asked for, else the SFZ path, or
  // null without project files.
  Json value() const;
};

inline constexpr double LEGATO_FADE_IN_S = 0.0015;
inline constexpr double LEGATO_TAIL_FADE_S = 0.05;
inline constexpr double LEGATO_FIRST_DRAIN_S = 0.5;
inline constexpr double LEGATO_RELEASE_RENDER_S = 0.05;
inline constexpr double LEGATO_CC_RESET_RENDER_S = 0.03;
inline constexpr double LEGATO_SILENCE_RENDER_S = 0.05;
// The instrument's output kept after each take, where its rest is looked
// for when the take's own tail is too short to hold one.
inline constexpr double LEGATO_REST_RENDER_S = 0.1;
inline constexpr double LEGATO_DC_THRESHOLD = 1e-05;

// One take of the plan.
struct LegatoJob {
  std::int64_t source = 0;
  std::int64_t target = 0;
  std::string src_name;
  std::string tgt_name;
  Json velocity;  // the layer's velocity as given (an integer for a pair's own)
  std::int64_t lo_vel = 0;
  std::int64_t hi_vel = 127;
  std::int64_t rr = 1;
  std::int64_t rr_count = 1;
  std::string filename;

  std::string label() const { return src_name + "_to_" + tgt_name; }
  // {"source", "target", "src_name", "tgt_name", "velocity", "lo_vel", "hi_vel", "rr", "rr_count", "filename"}
  Json to_record() const;
};

// A velocity layer: the velocity and the range its region covers.
struct LegatoLayer {
  Json velocity;
  std::int64_t lo_vel = 0;
  std::int64_t hi_vel = 127;
};

// The layers of `velocities` sorted ascending: split points half-way between
// neighbours (truncated, going to the lower layer), 0 and 127 at the ends.
std::vector<LegatoLayer> legato_velocity_layers(const Json& velocities);

// The jobs of the run in plan order. KeyError for a pair without source or
// target; the conversion error for values that are no numbers.
std::vector<LegatoJob> plan_legato_jobs(const Json& pairs, const Json& velocities, const std::string& direction,
                                        std::int64_t round_robins);

// "Up" for "up", "Down" for "DOWN": the first letter of each word upper-case,
// the rest lower-case.
std::string legato_title_case(const std::string& text);

// The take's processing after the onset cut: gain, channel mode, DC offset,
// optional silence trim and tail fade (in place order of a legato take).
// `after` is what the instrument played right after the take, with no note
// held (empty when none was rendered): its rest, with the take's tail, is
// the offset, so a take whose own tail is too short to rest in keeps its
// notes' own mean.
AudioBuffer<float> process_legato_take(AudioBuffer<float> take, AudioBuffer<float> after, double input_gain_db,
                                       const std::string& channel_mode, bool trim_silence, double trim_threshold,
                                       bool use_zero, double sample_rate);

// The full render cut at the onset sample (the whole render when it is not
// longer than that), with the 1.5 ms rising fade when the onset is above 0.
AudioBuffer<float> cut_legato_take(const AudioBuffer<float>& full, std::int64_t onset_sample, double sample_rate);

// "<project_name>_legato_<direction>.sfz" and "autosampler_legato_<direction>.json",
// path separators replaced by "_".
std::string legato_sfz_file_name(const std::string& project_name, const std::string& direction);
std::string legato_sidecar_file_name(const std::string& direction);

// The SFZ text: the two header lines, the group lines, one line per region.
std::string legato_sfz_text(const std::string& project_name, const std::string& direction,
                            const std::vector<Json>& regions);

// The sidecar and the SFZ instrument of `regions` in the run's output folder,
// as the run writes them: the sidecar in the order given (a failure to
// write it lands in the result's sidecar_error), then `regions` sorted for
// the SFZ and the SFZ itself (a failure propagates). Sets the result's
// sfz_path.
void write_legato_project_files(const SampleLegatoParams& p, std::vector<Json>& regions, LegatoRunResult& result);

// The run. Set-up failures (bad names, instrument load, folders, planning)
// propagate; a run whose every job failed throws RuntimeError "All <n>
// legato jobs failed. First error: <error>"; an SFZ write failure propagates.
LegatoRunResult sample_legato(SampleLegatoParams params);

// The settings of a key/value record (the batch's legato call in a shard)
// on top of the defaults above; the record is legato_params_record's.
SampleLegatoParams legato_params_from_record(const Json& settings);
// The record legato_params_from_record reads back into the settings of `p`
// (a shard's legato call); callbacks, services and the instance stay behind.
Json legato_params_record(const SampleLegatoParams& p);

}  // namespace qm::sampling
