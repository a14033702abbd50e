#pragma once
// The note-by-note offline sampling run of one software instrument.
//
// sample_plugin plans one job per take, loads and prepares the instrument
// (unless one is handed in), renders every job as part of one continuous
// performance (inter-note panic and drain, articulation pre-roll, held
// notes, the note, its release or detected tail), cleans each take (DC
// offset, silence trim, end fade), hands each portion to the take writer on
// a pool of WRITE_QUEUE_DEPTH writer threads, writes ambience takes, and ends
// with envelope unification, "autosampler.json" and "<project_name>.sfz" in
// the output folder. A failing job is recorded and the run goes on; the run
// fails only when it recorded failures and wrote no take.
//
// The run executes on its caller's thread. progress_callback and
// perf_callback are also called from the writer threads and must be safe to
// call concurrently.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/audio_buffer.hpp"
#include "common/value.hpp"
#include "sampling/engine/engine_load.hpp"
#include "sampling/engine/engine_loop.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sampling_settings.hpp"
#include "sampling/engine/take_writer.hpp"

namespace qm::sampling {

// An instrument that offers an ambience take of the note just rendered: the
// run asks for it right after each sustain render (found by the instance's
// type, so a wrapper that only forwards renders does not offer it).
class AmbienceSource {
 public:
  virtual ~AmbienceSource() = default;
  virtual std::optional<AudioBuffer<float>> take_ambience() = 0;
};

// The run's settings, typed: whoever reads a request or payload converts
// it (SamplingSettings for a batch, from_settings below), and the run only
// checks the values it cannot take (a negative time, a rate of 0).
struct SamplePluginParams {
  // Required.
  std::string plugin_path;
  std::filesystem::path output_dir;
  std::string project_name;  // no path separators, "..", or control characters
  std::int64_t start_note = 36;
  std::int64_t end_note = 84;
  std::int64_t step_size = 6;
  std::vector<std::int64_t> velocities;  // the layers asked for; none: 127 alone
  double sustain_time = 1.0;             // seconds, finite and at least 0
  double release_time = 0.5;             // seconds, finite and at least 0

  // Optional; autosampler.json records them as given here.
  std::int64_t sample_rate = 44100;  // above 0
  bool trim_silence = false;
  double trim_threshold = -60.0;  // finite
  ProgressCallback progress_callback;
  // Told each take's region record once its WAV is written (writer threads).
  std::function<void(const Json& region)> on_take_written;
  // Told each take's region record once its WAV is whole and before it can
  // take its name (writer threads): a record of the run that a kill leaves
  // never lacks a take that is under its name.
  std::function<void(const Json& region)> on_take_complete;
  std::string bit_depth = "24";
  std::int64_t round_robins = 1;
  std::string auto_loop_mode = "None";  // "None": no loop search unless the loop capture is on
  double auto_loop_start_pct = 40.0;
  double auto_loop_end_pct = 90.0;
  double loop_crossfade_pct = 20.0;
  bool one_shot = false;
  double input_gain_db = 0.0;  // finite
  bool auto_tail_detect = true;
  double max_tail_seconds = 0.0;  // above 0: the longest a detected tail grows (see max_tail_time)
  std::string channels = "Auto";  // any spelling normalize_channel_mode reads
  std::string mode = "automatic";
  Json sampling_plan = nullptr;  // the zones of the "custom" mode
  std::string naming_style = "project_note_vel";
  std::optional<std::string> plugin_state;  // base64 raw state
  bool add_release = true;
  RenderTarget* plugin = nullptr;  // an instance already loaded; absent: load plugin_path
  std::int64_t plugin_latency_samples = 0;
  bool plugin_state_restored = false;
  bool preserve_plugin_state = true;
  bool write_project_files = true;
  bool return_regions = false;
  // Keyswitches, articulation messages, channel, pre-roll and the offline
  // MIDI clock's tempo for every render of the run.
  MidiPerformanceSettings midi;
  PerfCallback perf_callback;
  Json kontakt_loop_capture = nullptr;  // the loop-capture option record
  bool use_zero = false;
  std::vector<Json> precomputed_jobs;  // when not empty, the jobs rendered instead of planning
  bool unify_adsr = true;
  std::function<bool()> should_cancel;
  // Called on the run's thread before each job is rendered, with the job's
  // index in the run's job list and the job (a shard tells its parent which
  // job holds the plug-in, so a crash or a hang can be laid at its door).
  std::function<void(std::size_t index, const Json& job)> job_started;
  std::vector<Json>* failed_jobs_out = nullptr;
  bool replace_existing = false;
  // The output folder is this run's alone and held nothing before it (a
  // shard's staging folder, whose files its parent moves under claimed
  // names): the takes take their names without claims on disk.
  bool private_output = false;
  // A shard's share of a sharded run: the run's start (plug-in, folder, job
  // count) is said once by the run itself, so a share's start lines are the
  // debug level's.
  bool share_of_run = false;
  // The caller's group for the takes, shared by its runs (made for
  // `private_output`): the run hands its takes over and ends without waiting
  // for them; the caller waits for them (TakeSyncGroup::wait_for on what is
  // pending when the run returns) and drops the lost ones before anything
  // names them. Without it the run syncs its own and names only those.
  TakeSyncGroup* durable = nullptr;
  std::vector<Json>* ambience_files_out = nullptr;
  // Told each ambience take's record (as ambience_files_out gets it) once its
  // WAV is whole and before it can take its name, and before its dry take's
  // parts are handed to the writers (render thread).
  std::function<void(const Json& entry)> on_ambience_written;

  // Services (the defaults are the real ones).
  std::optional<LoopEngine> loop_engine;  // absent: the process-wide or the analysis engine
  SmartAutoLoopFn smart_auto_loop;        // empty: the process-wide one (bound_smart_auto_loop)
  PluginLoaders loaders = PluginLoaders::hosting_library();

  // The settings of a batch's sustain run: those of its payload, on an
  // instance already loaded (plugin, latency and restored flag still to be
  // given), its takes handed back instead of written into project files.
  // The path, state, plan and callbacks are the caller's to lay in.
  static SamplePluginParams from_settings(const SamplingSettings& s);
};

struct SampleRunResult {
  std::string sfz_path;       // output_dir joined with "<project_name>.sfz", written or not
  std::vector<Json> regions;  // region records (SFZ order when the project files were written)
  bool return_regions = false;
  // Soft problems of the run's end, e.g. "Failed to write autosampler.json: <error>".
  std::vector<std::string> warnings;
  // Seconds the takes spent from their render to their file write (cut,
  // measuring, loop step, layout and record; the name claims not counted),
  // and in the file writes themselves. A legato run reports the same two.
  double process_seconds = 0.0;
  double write_seconds = 0.0;

  // What the run answers: the regions when return_regions was asked, else the SFZ path.
  Json value() const;
};

// A detected tail is rendered in blocks of this many seconds after the note-off.
inline constexpr double TAIL_BLOCK_S = 0.5;

// The longest a detected tail may grow: `max_tail_seconds` when it is a
// positive number (one second at least), else the release time and half a
// second (one second at least). The Json form reads the value leniently
// (what does not read is no bound).
double max_tail_time(double max_tail_seconds, double release_time);
double max_tail_time(const Json& max_tail_seconds, double release_time);

// Where a detected tail ends, decided after each block of it (the note-off
// block first): once it has run past the release time and stayed below
// -65 dBFS for 0.15 s, once it has stayed there for 0.25 s, or once it
// reaches its longest. The benchmarks render the same tails through it.
class TailEnd {
 public:
  TailEnd(double release_time, double max_tail_time, double sample_rate);
  // The block just rendered: its peak and its frames. True: the tail ends here.
  bool ends_after(double block_peak, std::size_t block_frames);

 private:
  double release_time_;
  double max_tail_time_;
  std::int64_t required_silence_;
  std::int64_t early_exit_silence_;
  double elapsed_ = 0.0;
  std::int64_t silence_run_ = 0;
};

// "WRITE_QUEUE_DEPTH" writer threads; see wav_write.hpp.

// The WAV subtype for a bit depth (by its text form): "16" -> "PCM_16",
// "24" -> "PCM_24", "32"/"32float"/"float" -> "FLOAT", anything else "PCM_24".
std::string wav_subtype_for_bit_depth(const Json& bit_depth);

// Distinct hold notes within 0..127, ascending.
std::vector<int> hold_notes_from(const Json& keyswitch_hold_notes);

// ValueError unless the name can become "<name>.sfz" inside the output folder
// without a path separator, "..", or a control or line-breaking character.
void check_project_name(const std::string& project_name);
// Whether the text holds a control character (NUL included) or a line or
// paragraph separator: such a name would split a line of an instrument file.
bool has_control_or_line_break(std::string_view text);

// "<label> (<error>)" per failure record, joined with ", ".
std::string failure_summary(const std::vector<Json>& failed_jobs);

// Stable in-place sort by (pitch_keycenter, lovel, seq_position or 1).
void sort_regions_for_sfz(std::vector<Json>& regions);

// The SFZ instrument text: the eight header lines, then one region line per
// record in the given order.
std::string sfz_instrument_text(const std::string& project_name, const std::vector<Json>& regions);

// The run. Set-up failures (instrument load, folders, planning, bad
// parameters) propagate; a run whose every job failed throws RuntimeError
// "All <n> sampling jobs failed. First error: <error>".
SampleRunResult sample_plugin(SamplePluginParams params);

}  // namespace qm::sampling
