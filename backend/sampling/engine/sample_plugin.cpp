/*
 * Turns a plugin and a sampling plan into WAV takes, region records and, when asked, an SFZ
 * instrument with a JSON sidecar. sample_plugin() checks the settings, obtains the plugin, plans
 * the jobs and hands them one at a time to run_job(), which renders a take and passes it on with
 * the writer pool. One Run object carries the settings, pending writes, finished regions and
 * failed jobs between these steps. The order at the end matters: queued writes are collected
 * first, then the takes are synced and named, and the instrument that refers to them is written
 * last.
 */
#include "sampling/engine/sample_plugin.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <set>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/packed_integers.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "common/turns.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/wav_write.hpp"
#include "sampling/engine/sample_plugin_run.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;
using namespace run_detail;

namespace {

// Jobs `first`.. of a run whose take folder is gone: each a failed job that
// says why it was not rendered.
void fail_jobs_after_lost_folder(Run& run, std::size_t first) {
  const std::string why = "not rendered: the output folder " + qm::quoted(run.samples_dir.string()) +
                          " is gone, so no take of this run can be written";
  run.perf_log("output folder gone: " + std::to_string(run.jobs.size() - first) + " job(s) not rendered");
  for (std::size_t i = first; i < run.jobs.size(); ++i) {
    const Json& job = run.jobs[i];
    // Fields are read with defaults, and the label falls back to the note's plain text, so that a
    // job with an odd note is still reported.
    const Json note = value_default(job, "root_key", nullptr);
    std::string label;
    try {
      label = midi_note_to_name(note);
    } catch (const std::exception&) {
      label = value_text(note);
    }
    // Only jobs with several round robins get the suffix: a note named C4 with rr 2 of 3 becomes
    // "C4_RR2", the same label run_job() builds.
    const Json rr_count = value_default(job, "rr_count", 1);
    if (rr_count.is_number_integer() && rr_count.get<std::int64_t>() > 1)
      label += "_RR" + value_text(value_default(job, "rr", 1));
    run.failed_jobs.push_back(Json{{"note", note},
                                   {"velocity", value_default(job, "capture_velocity", nullptr)},
                                   {"label", label},
                                   {"error", why}});
  }
}

// Renders and processes one job. A std::exception from either step ends as an entry in
// run.failed_jobs, so the next job still gets its turn.
void run_job(Run& run, std::size_t index, const Json& job, WriterPool& pool) {
  const SamplePluginParams& p = run.p;
  const auto job_start = Clock::now();
  // These reads stand before the try block: an exception from them leaves run_job() and ends the
  // whole run instead of counting as one failed job.
  const Json& note_value = job_value(job, "root_key");
  const Json& velocity_value = job_value(job, "capture_velocity");
  const std::int64_t rr = strict_int(job_value(job, "rr"));
  const std::int64_t rr_count = strict_int(job_value(job, "rr_count"));
  const std::string note_name = midi_note_to_name(note_value);
  const std::int64_t note = note_value.get<std::int64_t>();
  const std::string label_name = rr_count > 1 ? note_name + "_RR" + std::to_string(rr) : note_name;
  run.perf_log("note start " + label_name + " velocity=" + value_text(velocity_value));
  // Sustain 2.0 and release 1.0 with add_release expect 4000 ms and allow 14000, the larger of
  // 4000 + 10000 and 4000 * 3. Above 5000 ms the factor 3 decides. The limit interrupts nothing:
  // it is compared after the take and only adds a log line.
  const std::int64_t expected_ms = ms_of(run.sustain_time + (p.add_release ? run.release_time : 0.0) + 1.0);
  const std::int64_t timeout_ms = std::max(expected_ms + 10000, expected_ms * 3);
  if (run.debug_audio) {
    const Json* id = find_key(job, "id");
    err_line("[VELOCITY DEBUG] Capturing " + note_name + ":\n  regionId=" + (id ? value_text(*id) : "auto") +
             "\n  rootKey=" + note_name + " (" + std::to_string(note) +
             ")\n  lovel=" + value_text(job_value(job, "lo_vel")) + " hivel=" + value_text(job_value(job, "hi_vel")) +
             "\n  captureVelocity=" + value_text(velocity_value) + "\n  midiVelocity=" + value_text(velocity_value) +
             "\n  filename=" + value_text(job_value(job, "output_filename")));
  }
  err_detail("[SAMPLING JOB] rendering...");

  // Declared outside the try block so that the handler can still reach the claimed names and give
  // them back.
  JobState state;
  const int num_channels = run.channel_mode == "Mono" ? 1 : 2;
  try {
    const int velocity = static_cast<int>(strict_int(velocity_value));
    Clock::time_point render_start;
    Take take = render_job(run, index, note, velocity, label_name, num_channels, render_start);
    process_take(run, index, job, note, velocity, label_name, rr, rr_count, std::move(take), job_start, state, pool);
    const std::int64_t elapsed_ms = ms_of(seconds_since(job_start));
    if (elapsed_ms > timeout_ms)
      run.perf_log("timeout/retry reason note=" + label_name + " exceeded expected window elapsed_ms=" +
                   std::to_string(elapsed_ms) + " limit_ms=" + std::to_string(timeout_ms));
    run.perf_log("sample done ms " + std::to_string(elapsed_ms) + " note=" + label_name);
  } catch (const std::exception& e) {
    for (const auto& path : state.unqueued_claims) discard_reserved_file(path);
    run.perf_log("timeout/retry reason note=" + label_name + " render/write exception; retrying once");
    // The renders from here on have try blocks of their own, because a plugin that throws again
    // must not keep the job from being recorded as failed. The velocity has 127 as its fallback,
    // since the strict read of it may be what threw.
    try {
      const int rv = static_cast<int>(safe_int_parse(velocity_value, 127));
      (void)render_offline_segment(*run.plugin, {midi(note_record("note_on", 0, note, rv, 0.0))}, run.sustain_time,
                                   run.sr, num_channels, label_name + " retry sustain");
      (void)render_plugin_safely(*run.plugin, {midi(note_record("note_off", 0, note, 0, 0.0))}, 0.05, run.sr,
                                 num_channels, false);
    } catch (const std::exception&) {
    }
    if (!run.hold_notes.empty()) {
      try {
        std::vector<MidiMessage> offs;
        for (int h : run.hold_notes) offs.push_back(midi(note_record("note_off", run.ch, h, 0, 0.0)));
        (void)render_plugin_safely(*run.plugin, offs, 0.05, run.sr, num_channels, false);
      } catch (const std::exception&) {
      }
    }
    err_line("[SAMPLING JOB ERROR] note: " + std::to_string(note) + " velocity: " + value_text(velocity_value) +
             " failed:");
    err_line(traceback_text(e));
    // The growth of this list is also what makes sample_plugin() check that the take folder still
    // exists.
    run.failed_jobs.push_back(
        Json{{"note", note}, {"velocity", velocity_value}, {"label", label_name}, {"error", e.what()}});
    run.perf_log("job failed note=" + label_name + " error=" + e.what());
  }
}

}  // namespace

Json SampleRunResult::value() const {
  if (!return_regions) return sfz_path;
  Json list = Json::array();
  for (const auto& r : regions) list.push_back(r);
  return list;
}

// The result is never below 1.0 second. A positive limit wins, so 8.0 stays 8.0 and 0.4 becomes
// 1.0; with 0 or less the release decides, so 2.0 gives 2.5 and 0.2 gives 1.0.
double max_tail_time(double max_tail_seconds, double release_time) {
  return max_tail_seconds > 0.0 ? std::max(max_tail_seconds, 1.0) : std::max(release_time + 0.5, 1.0);
}

double max_tail_time(const Json& max_tail_seconds, double release_time) {
  return max_tail_time(safe_float_parse(max_tail_seconds, 0.0), release_time);
}

// The silence limits are kept in frames: at 48000 Hz, 0.15 s is 7200 frames and 0.25 s is 12000.
TailEnd::TailEnd(double release_time, double max_tail_time, double sample_rate)
    : release_time_(release_time),
      max_tail_time_(max_tail_time),
      required_silence_(static_cast<std::int64_t>(std::trunc(0.15 * sample_rate))),
      early_exit_silence_(static_cast<std::int64_t>(std::trunc(0.25 * sample_rate))) {}

// Call this once for each rendered block, in order, because elapsed time and the run of silence
// build up between calls. The tail ends with 0.15 s of unbroken silence once the release time has
// passed, with 0.25 s of it at any time, or when the maximum is reached. At 48000 Hz with a
// release of 2 s, 12000 silent frames end it even at 0.5 s, while 7200 have to wait for 2 s.
bool TailEnd::ends_after(double block_peak, std::size_t block_frames) {
  elapsed_ += TAIL_BLOCK_S;
  // A peak equal to SILENCE_AMP counts as sound, and one such block starts the silence count again
  // from zero.
  if (block_peak < SILENCE_AMP) {
    silence_run_ += static_cast<std::int64_t>(block_frames);
  } else {
    silence_run_ = 0;
  }
  return (elapsed_ >= release_time_ && silence_run_ >= required_silence_) || silence_run_ >= early_exit_silence_ ||
         elapsed_ >= max_tail_time_;
}

// Numbers and text are compared in the same form, so 16 and "16" both give PCM_16. A depth of 32
// means floating point, not integer samples, and an unknown depth falls back to PCM_24.
std::string wav_subtype_for_bit_depth(const Json& bit_depth) {
  const std::string text = bit_depth.is_string() ? bit_depth.get<std::string>() : value_text(bit_depth);
  if (text == "16") return "PCM_16";
  if (text == "24") return "PCM_24";
  if (text == "32" || text == "32float" || text == "float") return "FLOAT";
  return "PCM_24";
}

// The set sorts the notes and drops repeats, and values outside 0 to 127 are left out without an
// error: [60, 24, 60, 200] gives 24 and 60. Null means no hold notes; any other value that is not
// an integer list throws.
std::vector<int> hold_notes_from(const Json& keyswitch_hold_notes) {
  std::set<int> notes;
  if (keyswitch_hold_notes.is_null()) return {};
  if (!is_integer_list(keyswitch_hold_notes))
    throw ValueError("keyswitch_hold_notes must be a list of notes, got " + value_repr(keyswitch_hold_notes));
  const std::size_t count = integer_list_size(keyswitch_hold_notes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t v = strict_int(integer_list_item(keyswitch_hold_notes, i));
    if (v >= 0 && v <= 127) notes.insert(static_cast<int>(v));
  }
  return {notes.begin(), notes.end()};
}

// The name becomes the stem of the .sfz file and a comment line inside it. A separator could lead
// out of the output folder, and a line break would end the comment and let the rest of the name be
// read as SFZ text. The test for two dots is broad: "a..b" is refused too.
void check_project_name(const std::string& project_name) {
  auto refuse = [&project_name](const std::string& why) {
    throw ValueError("project_name " + qm::quoted(project_name) + " " + why);
  };
  if (project_name.find('/') != std::string::npos || project_name.find('\\') != std::string::npos)
    refuse("must not contain a path separator");
  if (project_name.find("..") != std::string::npos) refuse("must not contain \"..\"");
  if (has_control_or_line_break(project_name)) refuse("must not contain control or line-break characters");
}

// The text is decoded first, since a test of single bytes would misread UTF-8: "À" contains the
// byte 0x80 but is the code point 0xC0 and passes. Tab and newline are refused along with the
// other controls.
bool has_control_or_line_break(std::string_view text) {
  for (char32_t cp : utf8_decode(text)) {
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) return true;
  }
  return false;
}

std::string failure_summary(const std::vector<Json>& failed_jobs) {
  std::string out;
  for (std::size_t i = 0; i < failed_jobs.size(); ++i) {
    if (i) out += ", ";
    out += value_text(value_default(failed_jobs[i], "label", nullptr)) + " (" +
           value_text(value_default(failed_jobs[i], "error", nullptr)) + ")";
  }
  return out;
}

// Regions are ordered by key centre, then low velocity, then round-robin position, where a
// missing, null or zero position counts as 1. Regions with equal keys keep their relative order,
// because the sort is stable.
void sort_regions_for_sfz(std::vector<Json>& regions) {
  auto key = [](const Json& r) {
    const Json* pos = find_key(r, "seq_position");
    return std::make_tuple(job_value(r, "pitch_keycenter"), job_value(r, "lovel"), truthy(pos) ? *pos : Json(1));
  };
  std::stable_sort(regions.begin(), regions.end(), [&key](const Json& a, const Json& b) { return key(a) < key(b); });
}

// The region lines follow one group header, so its ampeg_release applies to them unless a region
// sets its own. `project_name` goes in unescaped, which relies on check_project_name() having run.
std::string sfz_instrument_text(const std::string& project_name, const std::vector<Json>& regions) {
  const std::string ruler = "// " + std::string(52, '=');
  std::string text = ruler + "\n// SFZ Instrument: " + project_name + "\n// Generated by Brannock\n" + ruler +
                     "\n\n<group>\n  ampeg_release=0.1\n\n";
  for (const auto& r : regions) text += build_sfz_region_line(r) + "\n";
  return text;
}

// The plugin, the callbacks and the sync group are not set here; they keep their defaults until
// the caller fills them in.
SamplePluginParams SamplePluginParams::from_settings(const SamplingSettings& s) {
  SamplePluginParams p;
  p.output_dir = s.output_dir;
  p.project_name = s.project_name;
  p.start_note = s.start_note;
  p.end_note = s.end_note;
  p.step_size = s.step_size;
  // The layers as the planner reads them; a batch hands its runs the jobs
  // it planned, so these plan only a run called without them.
  const std::size_t velocity_count = integer_list_size(s.velocities);
  p.velocities.reserve(velocity_count);
  for (std::size_t i = 0; i < velocity_count; ++i)
    p.velocities.push_back(safe_int_parse(integer_list_item(s.velocities, i), std::int64_t{127}));
  p.sustain_time = s.sustain_time;
  p.release_time = s.release_time;
  p.sample_rate = s.sample_rate;
  p.trim_silence = s.trim_silence;
  p.trim_threshold = s.trim_threshold;
  p.bit_depth = s.bit_depth;
  p.round_robins = s.round_robins;
  p.auto_loop_mode = s.auto_loop_mode;
  p.auto_loop_start_pct = s.auto_loop_start_pct;
  p.auto_loop_end_pct = s.auto_loop_end_pct;
  p.loop_crossfade_pct = s.loop_crossfade_pct;
  p.one_shot = s.one_shot;
  p.input_gain_db = s.input_gain_db;
  p.auto_tail_detect = s.auto_tail_detect;
  p.max_tail_seconds = s.max_tail_seconds;
  p.channels = s.channels;
  p.mode = s.mode;
  p.naming_style = s.naming_style;
  p.add_release = s.add_release;
  // Fixed rather than taken from the settings: such a run returns its regions and writes neither
  // the SFZ file nor the sidecar.
  p.preserve_plugin_state = true;
  p.write_project_files = false;
  p.return_regions = true;
  p.midi = s.midi;
  p.kontakt_loop_capture = s.kontakt_loop_capture;
  p.use_zero = s.use_zero;
  p.replace_existing = s.replace_existing;
  return p;
}

// `params` is taken by value because the run changes it: a loaded plugin is stored in it and the
// planned jobs are moved out of it. It throws when jobs failed and not one take is left; with at
// least one take, the failures are reported and the run goes on.
SampleRunResult sample_plugin(SamplePluginParams params) {
  SamplePluginParams& p = params;
  check_project_name(p.project_name);
  auto clock = offline_midi_clock(p.midi.tempo);

  Run run(p);
  // A run of a batch hands its lines to the batch, which writes each once
  // with the same prefix; a run on its own writes them itself.
  run.perf_log = [cb = p.perf_callback](const std::string& message) {
    if (!cb) {
      err_detail("[KONTAKT AUTOSAMPLE PERF] " + message);
      return;
    }
    cb(message);
  };

  const bool capture = loop_capture_enabled(p.kontakt_loop_capture);
  err_detail("[KONTAKT LOOP CAPTURE] received enabled=" + true_false(capture));
  run.sustain_time = checked_seconds(p.sustain_time, "sustain_time");
  run.release_time = checked_seconds(p.release_time, "release_time");
  double sustain_config = p.sustain_time;
  // Capture can only lengthen the sustain: with the default record time of 6.0, a sustain of 4
  // becomes 6 and one of 8 stays 8. `sustain_config` follows, so that the sidecar reports the
  // raised length.
  if (capture) {
    const double record_s = strict_real(value_default(p.kontakt_loop_capture, "record_sustain_s", 6.0));
    run.sustain_time = std::max(run.sustain_time, record_s);
    sustain_config = run.sustain_time;
    err_line("[KONTAKT LOOP CAPTURE] record sustain=" + float_text(run.sustain_time));
  }
  run.sample_rate = p.sample_rate;
  if (run.sample_rate < 1) throw ValueError("sample_rate must be above 0, got " + std::to_string(p.sample_rate));
  run.sr = static_cast<double>(run.sample_rate);
  run.trim_threshold = checked_number(p.trim_threshold, "trim_threshold");
  run.input_gain_db = checked_number(p.input_gain_db, "input_gain_db");

  // `loaded` owns the plugin loaded here, while p.plugin is a bare pointer to it, so it has to
  // stay in this outer scope for as long as the run renders.
  std::optional<PreparedPlugin> loaded;
  if (!p.plugin) {
    loaded = load_and_prepare_plugin(p.plugin_path, p.plugin_state, run.sr, p.loaders);
    p.plugin = loaded->renderer.get();
    p.plugin_latency_samples = loaded->latency_samples;
    p.plugin_state_restored = loaded->state_restored;
  }
  run.plugin = p.plugin;

  const std::string wav_subtype = wav_subtype_for_bit_depth(Json(p.bit_depth));
  run.channel_mode = normalize_channel_mode(Json(p.channels));
  const char* debug_env = std::getenv("BRANNOCK_DEBUG_AUDIO");
  run.debug_audio = strip(debug_env ? debug_env : "") == "1";

  fs::create_directories(p.output_dir);
  run.samples_dir = p.output_dir / "Samples";
  fs::create_directories(run.samples_dir);
  const fs::path sfz_path = p.output_dir / (p.project_name + ".sfz");
  // Both sides are resolved, so an output folder reached through a link still matches, while a
  // link standing in for the .sfz file and leading elsewhere is refused. The check of the name's
  // text cannot see that.
  if (fs::path(qm::real_path(sfz_path.string())).parent_path() != fs::path(qm::real_path(p.output_dir.string())))
    throw ValueError("project_name " + qm::quoted(p.project_name) + " would place the instrument outside " +
                     qm::quoted(p.output_dir.string()));

  Json planning = Json::object();
  planning["mode"] = p.mode;
  planning["project_name"] = p.project_name;
  planning["start_note"] = p.start_note;
  planning["end_note"] = p.end_note;
  planning["step_size"] = p.step_size;
  planning["velocities"] = integer_list_json(p.velocities);
  planning["round_robins"] = p.round_robins;
  planning["sampling_plan"] = p.sampling_plan;
  planning["naming_style"] = p.naming_style;
  // Moved, not copied: p.precomputed_jobs must not be relied on after this line.
  planning["precomputed_jobs"] = Json(std::move(p.precomputed_jobs));
  planning["replace_existing"] = p.replace_existing;
  run.jobs = build_sampling_jobs(planning);

  const auto start_line = p.share_of_run ? err_detail : err_line;
  start_line("[SAMPLING WORKER] started");
  start_line("[SAMPLING WORKER] plugin path: " + p.plugin_path);
  start_line("[SAMPLING WORKER] output dir: " + p.output_dir.string());
  start_line("[SAMPLING WORKER] total jobs: " + std::to_string(run.jobs.size()));
  err_detail("[CREATE SAMPLES] render instance id: " + plugin_instance_label(*run.plugin));
  err_detail("[CREATE SAMPLES] state applied to render instance: " + true_false(p.plugin_state_restored));
  err_detail("[CREATE SAMPLES] plugin reset before render: " + true_false(!p.preserve_plugin_state));
  err_detail("[CREATE SAMPLES] keyswitch/pre-roll events: none injected; captured plugin state is preserved");

  const auto total_steps = static_cast<std::int64_t>(run.jobs.size());
  TakeRunContext& ctx = run.ctx;
  ctx.sample_rate = run.sample_rate;
  ctx.one_shot = p.one_shot;
  ctx.auto_loop_mode = p.auto_loop_mode;
  ctx.auto_loop_start_pct = p.auto_loop_start_pct;
  ctx.auto_loop_end_pct = p.auto_loop_end_pct;
  ctx.loop_crossfade_pct = p.loop_crossfade_pct;
  // One-shot rules the search out; otherwise loop capture turns it on even when the mode is
  // "None".
  ctx.loop_search_enabled = !p.one_shot && (p.auto_loop_mode != "None" || capture);
  ctx.kontakt_loop_capture = p.kontakt_loop_capture;
  ctx.perf_callback = p.perf_callback;
  ctx.progress_callback = p.progress_callback;
  ctx.on_written = p.on_take_written;
  ctx.on_complete = p.on_take_complete;
  ctx.total_steps = total_steps;
  ctx.samples_absolute_dir = run.samples_dir;
  ctx.channel_mode = run.channel_mode;
  ctx.debug_audio = run.debug_audio;
  ctx.wav_subtype = wav_subtype;
  ctx.bit_depth = p.bit_depth;
  ctx.plugin_state_given = p.plugin_state.has_value();
  ctx.plugin_state_restored = p.plugin_state_restored;
  ctx.loop_engine = p.loop_engine ? *p.loop_engine : run_loop_engine();
  ctx.smart_auto_loop = p.smart_auto_loop ? p.smart_auto_loop : bound_smart_auto_loop();

  run.hold_notes = p.midi.keyswitch_hold_notes.get();
  run.hold_vel = p.midi.keyswitch_velocity.get();
  run.ch = p.midi.midi_channel.get();
  run.pre_roll_s = p.midi.pre_roll_ms.get() / 1000.0;
  run.ambience = dynamic_cast<AmbienceSource*>(run.plugin);
  if (p.private_output) run.claim_turns.private_names.emplace();

  // Outlives the writers: their takes are synced and named after the last one.
  std::optional<TakeSyncGroup> own_durable;
  // The run creates and later finishes a group of its own only when the caller gave none.
  if (p.durable == nullptr) own_durable.emplace(p.private_output);
  TakeSyncGroup& durable = p.durable ? *p.durable : *own_durable;
  if (durable.in_place() != p.private_output)
    throw ValueError("a run's sync group must write in place exactly when its output folder is private");
  // The caller finishes its group itself, so an instrument written here could name takes that are
  // not yet in place.
  if (p.durable && p.write_project_files)
    throw ValueError("a run whose takes its caller syncs cannot write the instrument that names them");
  ctx.durable = &durable;
  {
    // The pool lives in this block alone, so it is gone before the run's own group is finished
    // below.
    WriterPool pool(WRITE_QUEUE_DEPTH);
    try {
      std::size_t failures_seen = 0;
      for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        // Cancelling takes effect between jobs. Writes already queued are still collected, and the
        // takes made so far are returned.
        if (p.should_cancel && p.should_cancel()) {
          run.perf_log("cancelled after " + std::to_string(i) + " of " + std::to_string(total_steps) + " job(s)");
          break;
        }
        // A take that failed to write because its folder went away is
        // followed by no other: the remaining notes would play into nowhere.
        if (run.failed_jobs.size() != failures_seen) {
          // Keeping the count means the folder is looked up after a rise, not before every job. If
          // a rise is seen before job 3 and the folder is gone, jobs 3 onward are recorded as
          // failed without being played.
          failures_seen = run.failed_jobs.size();
          if (!qm::is_directory_follow(run.samples_dir.string())) {
            fail_jobs_after_lost_folder(run, i);
            break;
          }
        }
        if (p.job_started) p.job_started(i, run.jobs[i]);
        run_job(run, i, run.jobs[i], pool);
      }
    } catch (...) {
      // The writes already queued finish before the run's state goes away.
      while (!run.pending_writes.empty()) {
        try {
          // Each wait has its own try block, so an exception from one does not skip the waits for
          // the rest.
          run.pending_writes.front().task.wait();
        } catch (...) {
        }
        run.pending_writes.pop_front();
      }
      throw;
    }
    while (!run.pending_writes.empty()) collect_oldest_write(run, false);
  }
  // Every take is on disk under its name before the instrument names it;
  // the caller's group is waited for by the caller.
  if (own_durable) drop_lost_takes(own_durable->finish(), run.sample_info_list, run.failed_jobs);
  ctx.durable = nullptr;

  // Filled before the throw below, so the caller receives the separate errors even when no take
  // was made.
  if (p.failed_jobs_out)
    p.failed_jobs_out->insert(p.failed_jobs_out->end(), run.failed_jobs.begin(), run.failed_jobs.end());
  if (!run.failed_jobs.empty()) {
    const std::string summary = failure_summary(run.failed_jobs);
    const std::string count = std::to_string(run.failed_jobs.size());
    err_line("[SAMPLING] batch finished with " + count + " failed job(s): " + summary);
    run.perf_log("batch failures " + count + ": " + summary);
    if (run.sample_info_list.empty())
      throw RuntimeError("All " + count + " sampling jobs failed. First error: " +
                         value_text(value_default(run.failed_jobs.front(), "error", nullptr)));
  }
  if (p.progress_callback) p.progress_callback(total_steps, total_steps, "Complete", 0, 0.0);
  if (p.unify_adsr) unify_adsr_across_regions(run.sample_info_list);

  const bool automatic = p.mode == "automatic";
  Json config = Json::object();
  config["mode"] = p.mode;
  config["sustainSeconds"] = sustain_config;
  config["releaseSeconds"] = p.release_time;
  config["autoLoopMode"] = p.auto_loop_mode;
  config["autoLoopStartPct"] = p.auto_loop_start_pct;
  config["autoLoopEndPct"] = p.auto_loop_end_pct;
  config["loopCrossfadePct"] = p.loop_crossfade_pct;
  config["oneShot"] = p.one_shot;
  config["inputGainDb"] = p.input_gain_db;
  config["sampleRate"] = p.sample_rate;
  config["bitDepth"] = p.bit_depth;
  config["channels"] = run.channel_mode;
  config["trimSilence"] = p.trim_silence;
  config["trimThresholdDb"] = p.trim_threshold;
  // The plan fields describe an automatic run and are null in other modes.
  config["rangeStart"] = automatic ? Json(p.start_note) : Json(nullptr);
  config["rangeEnd"] = automatic ? Json(p.end_note) : Json(nullptr);
  config["sampleEvery"] = automatic ? Json(p.step_size) : Json(nullptr);
  config["velocities"] = automatic ? integer_list_json(p.velocities) : Json(nullptr);
  config["roundRobin"] = automatic ? Json(p.round_robins) : Json(nullptr);

  PluginProfile& profile = plugin_profile(*run.plugin);
  profile.render_time_total = profile.render_time_total.load() + run.prof["render_time"].get<double>();
  profile.write_time_total = profile.write_time_total.load() + run.prof["write_time"].get<double>();
  profile.audio_seconds_total = profile.audio_seconds_total.load() + run.prof["audio_seconds"].get<double>();
  profile.samples_written_total += run.prof["samples_written"].get<std::int64_t>();

  SampleRunResult result;
  result.process_seconds = run.process_time;
  result.write_seconds = run.prof["write_time"].get<double>();
  result.sfz_path = sfz_path.string();
  result.return_regions = p.return_regions;
  if (p.write_project_files) {
    Json meta = Json::object();
    meta["project_name"] = p.project_name;
    // The regions are lent to the sidecar while it is written instead of
    // copied into it.
    meta["regions"] = Json(std::move(run.sample_info_list));
    meta["config"] = std::move(config);
    // A sidecar that cannot be written becomes a warning and the run goes on, whereas a failure to
    // write the SFZ file below leaves the function as an exception.
    try {
      atomic_write(p.output_dir / "autosampler.json", to_json_text(meta, JsonStyle::File));
    } catch (const std::exception& e) {
      const std::string warning = std::string("Failed to write autosampler.json: ") + e.what();
      err_line(warning);
      result.warnings.push_back(warning);
    }
    // The regions are taken back after a failed write too, since the instrument and the result
    // need them. Sorting follows the sidecar, so autosampler.json keeps the list's earlier order.
    run.sample_info_list = std::move(meta["regions"].get_ref<Json::array_t&>());
    sort_regions_for_sfz(run.sample_info_list);
    atomic_write(sfz_path, sfz_instrument_text(p.project_name, run.sample_info_list));
  }
  // What a take's file holds that it should not (full-scale DC) is named
  // with the run as well as with its take.
  collect_take_warnings(run.sample_info_list, result.warnings);
  // Moved last, because the warnings above still read the list.
  result.regions = std::move(run.sample_info_list);
  return result;
}

}  // namespace qm::sampling
