#pragma once
// The settings of a sampling payload, read once where the payload enters a
// process: the worker's batch and shard entries, or an in-process caller of
// the batch renderer. Every conversion, default and error text lives here, in
// the order in which a batch has always met them, so the code below takes
// typed values and never looks a setting up in the record again.
//
// Job and region records stay records: they carry keys through that no
// setting names. The payload itself is kept only to be forwarded unchanged
// (a shard's payload is the batch's record with a few keys replaced).
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::sampling {

// The highest sample rate a run accepts, in Hz.
inline constexpr std::int64_t MAX_SAMPLE_RATE = 384000;
// How long one take may keep a shard's plug-in busy before the shard is
// stopped and the take counted as failed: far beyond any real render, so
// only a plug-in that hangs ever meets it.
inline constexpr double DEFAULT_TAKE_WATCHDOG_S = 300.0;

// A conversion whose failure only counts where the value is used (a setting
// that only some batches read, such as the live instance's settle time, or
// one that fails each job that reads it rather than the whole run).
template <class T>
class DeferredValue {
 public:
  DeferredValue() = default;
  // Not explicit: a plain value stands for itself.
  DeferredValue(T value) : value_(std::move(value)) {}
  static DeferredValue failed(std::exception_ptr error, Json given = nullptr) {
    DeferredValue d;
    d.error_ = std::move(error);
    d.given_ = std::move(given);
    return d;
  }
  // What `read` makes of `given`, or its failure kept for the first get().
  template <class Read>
  static DeferredValue of(const Json& given, Read&& read) {
    try {
      return DeferredValue(read(given));
    } catch (const std::exception&) {
      return failed(std::current_exception(), given);
    }
  }
  // The value, or the conversion's failure thrown now.
  const T& get() const {
    if (error_) std::rethrow_exception(error_);
    return value_;
  }
  // The value that did not convert, so that a record can carry it on to
  // fail alike where it is read again; null when the value converted.
  const Json* failed_given() const { return error_ ? &given_ : nullptr; }

 private:
  T value_{};
  std::exception_ptr error_;
  Json given_;
};

// The MIDI performance keys (keyswitches, articulation messages, channel,
// pre-roll, tempo), converted where the payload is read. A value that does
// not convert fails where a run uses it, as it always has: the four
// articulation values fail each job that sends them, the others the set-up
// of the run that reads them (a legato run reads the pre-roll only when it
// holds notes).
struct MidiPerformanceSettings {
  DeferredValue<std::optional<int>> keyswitch_note;
  DeferredValue<int> keyswitch_velocity = 100;  // also the velocity of the hold notes; null: 100
  // Distinct notes within 0..127, ascending (hold_notes_from).
  DeferredValue<std::vector<int>> keyswitch_hold_notes;
  DeferredValue<std::optional<int>> articulation_cc;
  DeferredValue<std::optional<int>> articulation_cc_value;
  DeferredValue<std::optional<int>> articulation_program;
  DeferredValue<int> midi_channel = 0;        // null: 0
  DeferredValue<double> pre_roll_ms = 200.0;  // null: 200
  // Beats per minute of the offline MIDI clock; 0 (or anything the clock
  // cannot use): no clock.
  double tempo = 0.0;

  static MidiPerformanceSettings from_payload(const Json& payload);
  // The keys from_payload reads back into these settings (a shard's legato
  // call), laid into `record`; a value that did not convert goes as given.
  void write_to(Json& record) const;
};

// What the payload asks of parallel rendering; read leniently (a request
// that cannot be read is no request).
struct ParallelRequest {
  bool vetoed = false;                  // "parallel_render" is the boolean false
  std::optional<std::int64_t> workers;  // "parallel_render_workers" when not empty

  static ParallelRequest from_payload(const Json& payload);
  // A worker count as requested: an integer, a real cut toward zero, a
  // boolean or an integer text; anything unreadable is 0 (no request).
  static std::int64_t count_of(const Json& raw);
};

// A job key (note, velocity, round robin) or a legato pair key (source,
// target, velocity).
using JobKey = std::array<std::int64_t, 3>;

// The job key (note, velocity, rr) of a job; rr 0 when absent.
JobKey job_key(const Json& job);
// Skip set of "skip_job_keys" / "skip_legato_pairs": three-member entries
// converted to integers; other lengths never match.
std::vector<JobKey> skip_set(const Json* entries);

struct SamplingSettings {
  // The payload as received; forwarded, never read below the door.
  Json record;

  // Where and what.
  Json path;                // as given, null when absent
  std::string plugin_path;  // its text when not empty, else ""
  std::string output_dir;
  std::string project_name;
  std::int64_t sample_rate = 48000;                  // at most MAX_SAMPLE_RATE
  std::int64_t blocksize = 0;                        // 0: keep the process's offline block size
  double take_watchdog_s = DEFAULT_TAKE_WATCHDOG_S;  // "take_watchdog_s", > 0
  Json plugin_state;                                 // base64 text as given, null when absent
  double state_capture_time = 0.0;

  // The takes.
  Json velocities;  // or [127]
  std::int64_t round_robins = 1;
  double sustain_time = 1.0;
  double release_time = 0.5;
  bool add_release = true;

  // Legato layers.
  bool capture_legato_up = false;
  bool capture_legato_down = false;
  std::int64_t legato_pre_trigger_ms = 200;
  std::int64_t legato_overlap_ms = 60;
  std::int64_t legato_source_velocity = 1;
  bool legato_add_release = false;

  // The state-check report; an absent optional takes the batch's own default.
  std::int64_t plugin_state_size = 0;
  std::string active_plugin_name;  // or the last path component of the plug-in path ("plugin")
  std::string live_instance_id = "unknown";
  std::string current_state_hash = "unknown";
  std::string initial_state_hash = "unknown";
  std::optional<bool> plugin_reloaded_before_render;
  bool plugin_reset_before_render = false;
  std::optional<bool> using_initial_state;
  std::optional<std::string> render_path;
  std::optional<bool> current_gui_edited_instance_used;

  // The live instance's state synchronisation and settle.
  bool force_raw_state_sync = false;
  // "settle_time_ms" when not empty; a value that is not a number fails
  // only a batch that settles.
  DeferredValue<std::optional<double>> settle_time_ms;

  // Settings of every sampling call.
  std::string bit_depth = "24";
  std::string channels = "Auto";  // "Auto", "Mono" or "Stereo" (normalize_channel_mode)
  bool trim_silence = false;
  double trim_threshold = -60.0;
  bool use_zero = false;
  double input_gain_db = 0.0;
  MidiPerformanceSettings midi;
  bool replace_existing = false;

  // The plan: every job of the batch, the takes and transitions not to render.
  std::vector<Json> jobs;
  std::vector<JobKey> skip_job_keys;
  std::vector<JobKey> skip_legato_pairs;

  // The sustain run.
  std::int64_t start_note = 36;
  std::int64_t end_note = 84;
  std::int64_t step_size = 6;
  // The text given; a value that is no text is "" (no named mode, so not
  // "None" either).
  std::string auto_loop_mode = "None";
  double auto_loop_start_pct = 40.0;
  double auto_loop_end_pct = 90.0;
  double loop_crossfade_pct = 20.0;
  bool one_shot = false;
  bool auto_tail_detect = true;
  double max_tail_seconds = 0.0;   // read leniently; 0 or below: the release decides
  std::string mode = "automatic";  // as the planner reads it: an empty value is "automatic"
  Json sampling_plan;
  std::string naming_style = "project_note_vel";  // a value that is no text: the default style
  Json kontakt_loop_capture;

  ParallelRequest parallel;

  // What reading the payload changed on the way (reported with the batch).
  std::vector<std::string> warnings;

  // Seconds of audio one take renders.
  double per_take_seconds() const { return sustain_time + (add_release ? release_time : 0.0); }

  // Reads a batch payload. Conversion failures propagate in the order a
  // batch meets them; a payload that is no record reads as all defaults.
  static SamplingSettings from_payload(const Json& payload);
};

// A shard's payload: the batch's settings and the shard's own keys.
struct ShardSettings {
  SamplingSettings sampling;
  std::vector<Json> precomputed_jobs;  // the shard's share, never empty for sustain takes
  // Legato transitions instead of sustain takes: a legato call's settings,
  // its "pairs" never empty.
  std::optional<Json> legato;
  std::optional<std::string> plugin_state_file;  // the state file when no state travels inline
  std::string cancel_file;                       // empty: nothing cancels the shard
  bool private_output = false;                   // the output folder is the shard's own staging folder

  // ValueError "Shard payload has no precomputed_jobs" (or "Shard payload
  // has no legato pairs") before anything else.
  static ShardSettings from_payload(const Json& payload);
};

}  // namespace qm::sampling
