/*
 * Renders a batch of legato transitions offline through one plug-in and writes each as a WAV file
 * with a region record. sample_legato checks the settings, loads the plug-in if the caller gave
 * none, and fixes timeline and jobs in a LegatoRun. The jobs then run one after another, because
 * they share that plug-in's state: clear, render both notes in one pass, cut at the target's
 * onset, process, write. A job that throws a standard exception is recorded and the batch goes on.
 * Once the loop ends, the takes are synced, the totals booked and the project files written if
 * asked for.
 */
#include "sampling/legato/legato_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "runtime/runtime_config.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/worker_protocol.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

namespace {

void err_line(const std::string& line) { log_raw(line, LogStream::Err); }

std::string true_false(bool b) { return b ? "True" : "False"; }

// Seconds since the system clock's epoch. The log prints them as they are, and the run's totals
// are sums of their differences.
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The verified writer's message for a missing or empty file, and the legato
// run's own wording of it.
constexpr std::string_view WRITER_EMPTY_PREFIX = "WAV was not created or is empty: ";
constexpr std::string_view LEGATO_EMPTY_PREFIX = "WAV not created or empty: ";

// Keeps a name to a single path component: "Strings/Soft" becomes "Strings_Soft" and does not
// point into a subfolder.
std::string safe_file_part(std::string text) {
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  return text;
}

// Everything the run fixes at set-up and every job reads.
struct LegatoRun {
  // Keeps a reference, so the parameters must outlive the run. sample_legato holds both as locals,
  // with the parameters living longer.
  explicit LegatoRun(SampleLegatoParams& params) : p(params) {}
  SampleLegatoParams& p;
  // Not owned: it points either to the caller's plug-in or to the one sample_legato loaded for
  // itself.
  RenderTarget* plugin = nullptr;
  double sr = 48000.0;
  std::string wav_subtype = "PCM_24";
  std::string channel_mode = "Auto";
  int num_channels = 2;
  bool debug_audio = false;
  fs::path samples_dir;
  std::string title_direction;
  // Keyswitch notes pressed at the start of each take and released in the render after it, with
  // the velocity and channel below.
  std::vector<int> hold_notes;
  int hold_vel = 100;
  int hold_ch = 0;
  double overlap_s = 0.06;
  double input_gain_db = 0.0;
  double trim_threshold = -60.0;
  LegatoTimeline times;
  std::vector<LegatoJob> jobs;
  std::vector<Json> regions;
  std::vector<Json> failed;
  // Shared by the takes' file writes and finished once after the last job. It is created just
  // before the jobs start.
  std::unique_ptr<TakeSyncGroup> durable;
  std::function<void(const std::string&)> perf_log;
  // Totals for the instance profile, which the batch's timing summary reads.
  double render_time = 0.0;
  double process_time = 0.0;  // from the rendered transition to the file write
  double write_time = 0.0;
  double audio_seconds = 0.0;
  std::int64_t samples_written = 0;
};

// Passes the value through, or throws for NaN and the infinities. The name goes into the message
// so that the user can tell which setting was refused.
double finite_number(double v, const char* name) {
  if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number, got " + value_repr(Json(v)));
  return v;
}

// The instrument is cleared of what the previous take left in it.
void clear_before_take(LegatoRun& run, std::size_t index, const std::string& label) {
  RenderTarget& plugin = *run.plugin;
  const std::string what = "Legato " + run.title_direction + " " + label;
  // Nothing has been played by this run yet, so the first take needs no note-offs or reset, just a
  // drain of what the warm-up left sounding.
  if (index == 0) {
    err_line("[MIDI] Before " + what + ": no reset; draining warmup only");
    (void)drain_plugin_until_silent(plugin, run.sr, run.num_channels, DRAIN_THRESHOLD_DB, LEGATO_FIRST_DRAIN_S);
    return;
  }
  // The messages take effect only while audio is being rendered, so they get a short render of
  // their own whose output is thrown away.
  err_line("[MIDI] Before " + what + ": CC120 All Sound Off, CC123 All Notes Off");
  (void)render_plugin_safely(plugin, take_panic_messages(), LEGATO_CC_RESET_RENDER_S, run.sr, run.num_channels, false);
  // A reset could lose the state the caller wants kept, so this branch renders silence in its
  // place. Both branches end in the same drain.
  if (run.p.preserve_plugin_state) {
    err_line("[STATE PRESERVE] Skipping plugin.reset() before " + what);
    (void)render_plugin_safely(plugin, {}, LEGATO_SILENCE_RENDER_S, run.sr, run.num_channels, false);
  } else {
    // A plug-in that fails to reset does not cost the take: the silent render and the drain still
    // follow.
    try {
      reset_instance(plugin);
    } catch (const std::exception&) {
    }
    (void)render_plugin_safely(plugin, {}, LEGATO_SILENCE_RENDER_S, run.sr, run.num_channels, true);
  }
  (void)drain_plugin_until_silent(plugin, run.sr, run.num_channels);
}

// Whole milliseconds, right-aligned in six columns so the report lines up: 0.06 s becomes "60"
// after four spaces.
std::string six(double seconds) { return fmt::format("{:6.0f}", seconds * 1000.0); }

// Prints the planned times from the run's timeline, not what was delivered. A note-off that
// render_transition moves to the render after the take still appears here at its planned time.
void print_midi_report(const LegatoRun& run, const LegatoJob& job, std::int64_t source_velocity,
                       std::int64_t target_velocity) {
  const LegatoTimeline& t = run.times;
  std::string text = "[LEGATO MIDI] Legato " + run.title_direction + " " + job.src_name + " -> " + job.tgt_name + "\n";
  text += "  " + six(t.hold_lead_s) + "ms NOTE_ON  " + job.src_name + " vel=" + std::to_string(source_velocity) + "\n";
  text += "  " + six(t.target_onset_t) + "ms NOTE_ON  " + job.tgt_name + " vel=" + std::to_string(target_velocity) +
          "\n";
  text += "  " + six(t.source_off_t) + "ms NOTE_OFF " + job.src_name + "\n";
  text += "  " + six(t.target_off_t) + "ms NOTE_OFF " + job.tgt_name + "\n";
  text += fmt::format("  overlap = {:.0f}ms\n", run.overlap_s * 1000.0);
  text += "  sourceStillHeldWhenTargetStarts = " + true_false(t.source_off_t > t.target_onset_t) + "\n";
  text += "  singleRenderPass = True\n";
  text += "  pluginResetBetweenNotes = False";
  err_line(text);
}

// Most values come from the job and the timeline, but the engine, realtime and capture lines are
// fixed text. "all notes off sent" follows from the index, since clear_before_take sends the panic
// from the second job on. The block is closed by the end line in finish_take, so a failed take
// leaves it open in the log.
void print_regression_start(const LegatoRun& run, const LegatoJob& job, std::size_t index, double start) {
  const LegatoTimeline& t = run.times;
  const char* session = std::getenv("QM_ACTIVE_SESSION_ID");
  err_line("\n[LEGATO REGRESSION] start");
  err_line("- commit/version: " + runtime::app_version());
  err_line("- current mode: legato");
  err_line(std::string("- activeSessionId: ") + (session != nullptr ? session : "n/a"));
  err_line("- targetInstrumentId: " + run.p.project_name);
  err_line("- sourceKey: " + job.src_name);
  err_line("- targetKey: " + job.tgt_name);
  err_line("- direction: " + run.p.direction);
  err_line("- MIDI event sequence with timestamps:");
  err_line(fmt::format("  * {:.3f}s: note_on note={} velocity={}", t.hold_lead_s, job.source,
                       std::to_string(run.p.source_velocity)));
  err_line(
      fmt::format("  * {:.3f}s: note_on note={} velocity={}", t.target_onset_t, job.target, value_text(job.velocity)));
  err_line(fmt::format("  * {:.3f}s: note_off note={}", t.source_off_t, job.source));
  err_line(fmt::format("  * {:.3f}s: note_off note={}", t.target_off_t, job.target));
  err_line("- audio engine state before legato: paused (offline render)");
  err_line("- realtime mode before legato: False");
  err_line("- capture_busy before legato: True");
  err_line("- all notes off sent: " + true_false(index > 0));
  err_line(fmt::format("- offline render start: {:.6f}", start));
}

// What one transition renders: the take's whole render, and the
// instrument's output right after it with no note held.
struct Transition {
  AudioBuffer<float> full;
  // Stays empty when that second render fails; process_legato_take then judges the offset from the
  // take alone.
  AudioBuffer<float> after;
};

// Renders the transition; note-offs the render cannot deliver (at or after
// its end, when the overlap outlasts the sustain) and the hold notes are
// released by a render after the take. That render is kept beside the take:
// a take's tail is too short for its rest at some rates (50 ms after the
// note-off is 2,205 frames at 44.1 kHz), and without a rest the offset
// removal would take a note's own mean out of it.
Transition render_transition(LegatoRun& run, const LegatoJob& job, std::int64_t source_velocity,
                             std::int64_t target_velocity) {
  const LegatoTimeline& t = run.times;
  std::vector<MidiMessage> messages;
  // The held notes start at time 0 on their own channel, ahead of the transition, whose two notes
  // go out on channel 0 whatever hold_ch is.
  for (int h : run.hold_notes) messages.push_back(MidiMessage::note_on(run.hold_ch, h, run.hold_vel, 0.0));
  const int source = static_cast<int>(job.source);
  const int target = static_cast<int>(job.target);
  messages.push_back(MidiMessage::note_on(0, source, static_cast<int>(source_velocity), t.hold_lead_s));
  messages.push_back(MidiMessage::note_on(0, target, static_cast<int>(target_velocity), t.target_onset_t));
  std::vector<MidiMessage> late_offs;
  for (const auto& [note, when] : {std::pair{source, t.source_off_t}, std::pair{target, t.target_off_t}}) {
    // A time equal to the end is late as well. In a 2.0 s render, a note-off at 1.9 s goes out
    // with the take, while one at 2.0 s is sent at time 0 of the next render.
    if (when >= t.total_duration) late_offs.push_back(MidiMessage::note_off(0, note, 0, 0.0));
    else messages.push_back(MidiMessage::note_off(0, note, 0, when));
  }

  const double start = wall_now();
  Transition out;
  out.full = render_offline_segment(*run.plugin, messages, t.total_duration, run.sr, run.num_channels,
                                    job.label() + " legato");
  const double end = wall_now();
  // The totals cover the take's own render and leave out the rest render below. The audio length
  // is counted from the frames that came back, not from the duration asked for.
  run.render_time += end - start;
  run.audio_seconds += static_cast<double>(out.full.frames()) / run.sr;
  err_line(fmt::format("- offline render end: {:.6f}", end));
  err_line("- realtime restored after legato: True (deferred to worker finally)");

  // Reached only if the take's render returned. When that throws, record_failure releases the held
  // notes instead.
  std::vector<MidiMessage> release;
  for (int h : run.hold_notes) release.push_back(MidiMessage::note_off(run.hold_ch, h, 0, 0.0));
  release.insert(release.end(), late_offs.begin(), late_offs.end());
  // A render that fails here costs the take nothing: it only rests.
  try {
    out.after = render_offline_segment(*run.plugin, release, LEGATO_REST_RENDER_S, run.sr, run.num_channels,
                                       job.label() + " legato rest");
  } catch (const std::exception& e) {
    err_line(std::string("[LEGATO RENDER] the render after the take failed: ") + e.what());
  }
  return out;
}

// Many values are stored under two or more spellings, such as rootKey and pitch_keycenter, for
// readers that know one or the other. A change to one has to be made to its twins.
Json region_record(const LegatoRun& run, const LegatoJob& job, const std::string& name, const fs::path& absolute,
                   double peak_db, double rms_db, bool clipping, const Json& adsr, int channels) {
  const SampleLegatoParams& p = run.p;
  const std::string relative = (fs::path("Samples") / name).string();
  const std::string group = "legato_" + p.direction;
  const Json target = job.target;
  const Json velocity = job.velocity;
  const std::string& bit_text = p.bit_depth;
  // A bit depth made of digits is stored as a number, so "24" becomes 24; empty text or text with
  // any other character stays as it was given.
  const bool all_digits = !bit_text.empty() &&
                          std::all_of(bit_text.begin(), bit_text.end(), [](char c) { return c >= '0' && c <= '9'; });

  Json r = Json::object();
  // Direction up, target 64, velocity 100 and the second round robin give "legato_up_64_100_rr2".
  // The source note is not part of the id.
  r["id"] = "legato_" + p.direction + "_" + std::to_string(job.target) + "_" + value_text(job.velocity) + "_rr" +
            std::to_string(job.rr);
  r["sample"] = relative;
  r["absolute_path"] = absolute.string();
  r["path"] = absolute.string();
  r["fileName"] = name;
  // Differs from fileName above by more than its case: this one holds the path below the output
  // folder, the other the bare name.
  r["filename"] = relative;
  // Lowest key, highest key and root are all the target note, so the region covers exactly one
  // key.
  for (const char* key : {"pitch_keycenter", "rootKey", "lokey", "loKey", "hikey", "hiKey"}) r[key] = target;
  r["lovel"] = job.lo_vel;
  r["loVel"] = job.lo_vel;
  r["hivel"] = job.hi_vel;
  r["hiVel"] = job.hi_vel;
  r["seq_length"] = job.rr_count;
  for (const char* key : {"seq_position", "roundRobin", "round_robin"}) r[key] = job.rr;
  r["loop_start"] = nullptr;
  r["loop_end"] = nullptr;
  r["loop_mode"] = "loop_off";
  r["peak_db"] = peak_db;
  r["peakDb"] = peak_db;
  r["rms_db"] = rms_db;
  r["rmsDb"] = rms_db;
  r["clipping"] = clipping;
  r["clipped"] = clipping;
  r["layerIndex"] = 0;
  r["layerName"] = nullptr;
  r["trigger"] = nullptr;
  r["volume"] = 0.0;
  r["pan"] = 0.0;
  r["fine_tune"] = 0;
  r["coarse_tune"] = 0;
  r["loop_crossfade"] = nullptr;
  for (const char* key : {"ampeg_attack", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) r[key] = adsr.at(key);
  r["attack"] = adsr.at("ampeg_attack");
  r["decay"] = adsr.at("ampeg_decay");
  r["sustain"] = adsr.at("ampeg_sustain");
  r["release"] = adsr.at("ampeg_release");
  r["captureVelocity"] = velocity;
  r["capture_velocity"] = velocity;
  r["group"] = group;
  r["numberOfChannels"] = channels;
  r["channels"] = channels;
  r["channels_str"] = channels == 2 ? "Stereo" : "Mono";
  r["sampleRate"] = p.sample_rate;
  r["bitDepth"] = all_digits ? Json(strict_int(Json(bit_text))) : Json(p.bit_depth);
  r["format"] = "WAV";
  r["key"] = target;
  r["type"] = group;
  r["legatoDirection"] = p.direction;
  r["sourceNote"] = job.source;
  r["targetNote"] = job.target;
  r["legatoSourceNote"] = job.source;
  r["legatoTargetNote"] = job.target;
  r["sourceVelocity"] = p.source_velocity;
  r["targetVelocity"] = strict_int(job.velocity);
  r["preTriggerTime"] = p.pre_trigger_ms;
  r["overlapTime"] = p.overlap_ms;
  r["recordLength"] = p.sustain_time;
  r["tailLength"] = p.release_time;
  r["pluginStateCaptured"] = p.plugin_state.has_value();
  r["pluginStateRestored"] = p.plugin_state_restored;
  return r;
}

// Processing, progress, file and record of one take.
void finish_take(LegatoRun& run, const LegatoJob& job, std::size_t index, AudioBuffer<float> take,
                 AudioBuffer<float> after, double started) {
  // The name is taken before any work on the audio. From here on, each path that leaves by an
  // exception has to discard the reserved file, or an unfinished one would stay under the sample's
  // name.
  const std::string name = reserve_sample_names(run.samples_dir, job.filename).front();
  const fs::path absolute = run.samples_dir / name;
  // The take is checked as it was recorded, then corrected: a sample that
  // is no number fails the take, named, before anything is written under
  // its name; full-scale DC is written and named with it. (The correction
  // takes the resting offset away, which would move held full scale off
  // it, and spread what is no number over the whole take.)
  std::vector<std::string> take_warnings;
  double peak = 0.0, peak_db = 0.0, rms_db = 0.0;
  bool clipping = false;
  Json adsr;
  std::pair<model::SampleArray<float>, int> prepared;
  try {
    take_warnings = check_take_audio(take, name);
    take = process_legato_take(std::move(take), std::move(after), run.input_gain_db, run.channel_mode,
                               run.p.trim_silence, run.trim_threshold, run.p.use_zero, run.sr);
    // Rules out an empty take before the levels are measured and before frames() - 1 is formed
    // below, which would wrap around at zero.
    if (take.channels() * take.frames() == 0) throw ValueError("the processed take holds no audio to measure");
    peak = take_peak_amp(take);
    peak_db = take_level_db(peak);
    rms_db = take_level_db(take_rms_amp(take));
    // Measured after gain, offset removal and fades, so it describes the audio about to be written
    // and not the raw render.
    clipping = peak >= 1.0;
    adsr = analyze_adsr_envelope(take, run.sr, static_cast<std::int64_t>(take.frames()) - 1);

    // Sent before the file is written, with the job's zero-based index. A callback that throws
    // fails this take like any other error in the block.
    if (run.p.progress_callback)
      run.p.progress_callback(static_cast<std::int64_t>(index), static_cast<std::int64_t>(run.jobs.size()), job.label(),
                              strict_int(job.velocity), peak_db);

    // Only Mono and Stereo ask for a definite channel count; another mode passes 0.
    const int expected = run.channel_mode == "Mono" ? 1 : run.channel_mode == "Stereo" ? 2 : 0;
    prepared = model::prepare_audio_for_wav_write(take, expected);
  } catch (...) {
    discard_reserved_file(absolute);
    throw;
  }
  auto& [frames_first, channels] = prepared;
  run.process_time += wall_now() - started;
  const double before_write = wall_now();
  // Built before the write because the completion hook below hands this record on. Building it is
  // booked as processing, which keeps write_time to the writer's own figure.
  Json region = region_record(run, job, name, absolute, peak_db, rms_db, clipping, adsr, channels);
  note_take_warnings(region, take_warnings);
  run.process_time += wall_now() - before_write;
  std::function<void()> complete;
  if (run.p.on_take_written) complete = [&] { run.p.on_take_written(region); };
  try {
    // Counted as a sampling run's writer counts it: the file write alone.
    run.write_time += write_and_verify_wav(absolute, frames_first, run.sr, run.wav_subtype, Json(job.target), nullptr,
                                           nullptr, "loop_off", run.durable.get(), complete);
    ++run.samples_written;
  } catch (const RuntimeError& e) {
    discard_reserved_file(absolute);
    // The writer's error is recognised by the start of its text, so the prefix constant must match
    // the writer's wording. Any other RuntimeError goes on unchanged.
    if (std::string_view(e.what()).starts_with(WRITER_EMPTY_PREFIX))
      throw RuntimeError(std::string(LEGATO_EMPTY_PREFIX) + absolute.string());
    throw;
  } catch (...) {
    discard_reserved_file(absolute);
    throw;
  }

  // Added only after the writer has returned, so a take whose write failed never gets a region
  // here.
  run.regions.push_back(region);
  err_line("- audio frames captured: " + std::to_string(take.frames()));
  err_line("- wav path written: " + absolute.string());
  err_line("- region returned: " + to_json_text(region, JsonStyle::Protocol));
  err_line("[LEGATO REGRESSION] end\n");
}

// Errors are not handled here; they pass to run_jobs, which records them. The order matters: the
// instrument is cleared first, and the clock starts after that, so the clearing is in none of the
// totals.
void run_job(LegatoRun& run, const LegatoJob& job, std::size_t index) {
  const std::int64_t source_velocity = run.p.source_velocity;
  // A velocity that strict_int refuses fails the job here, before the plug-in is touched.
  const std::int64_t target_velocity = strict_int(job.velocity);
  const std::string label = job.label();
  clear_before_take(run, index, label);
  print_midi_report(run, job, source_velocity, target_velocity);
  const double start = wall_now();
  run.perf_log(fmt::format("job {}/{} rendering...", index + 1, run.jobs.size()));
  print_regression_start(run, job, index, start);
  Transition rendered_pair = render_transition(run, job, source_velocity, target_velocity);
  const double rendered = wall_now();

  // The plug-in's output lags its input by its latency, so the cut moves later by that much: an
  // onset at 0.5 s at 48000 Hz with a latency of 256 samples is cut at 24000 + 256 = 24256. A
  // negative latency counts as 0.
  const std::int64_t onset = static_cast<std::int64_t>(run.times.target_onset_t * run.sr) +
                             std::max<std::int64_t>(0, run.p.plugin_latency_samples);
  AudioBuffer<float> take = cut_legato_take(rendered_pair.full, onset, run.sr);
  if (run.debug_audio)
    err_line(fmt::format("[LEGATO RENDER] {} output shape: ({}, {})", label, take.channels(), take.frames()));
  finish_take(run, job, index, std::move(take), std::move(rendered_pair.after), rendered);
}

// Notes the failure for the summary and brings the instrument back to a state the next job can
// start from.
void record_failure(LegatoRun& run, const LegatoJob& job, const std::exception& e) {
  err_line("[LEGATO JOB ERROR] " + job.label() + " vel=" + value_text(job.velocity) + ": " + e.what());
  err_line(failure_report(e));
  run.perf_log(std::string("failed error: ") + e.what());
  // The job may have failed after pressing the held notes and before releasing them. If this
  // release fails too, the error is dropped so the batch can go on.
  if (!run.hold_notes.empty()) {
    std::vector<MidiMessage> release;
    for (int h : run.hold_notes) release.push_back(MidiMessage::note_off(run.hold_ch, h, 0, 0.0));
    try {
      (void)render_plugin_safely(*run.plugin, release, LEGATO_RELEASE_RENDER_S, run.sr, run.num_channels, false);
    } catch (const std::exception&) {
    }
  }
  run.failed.push_back(Json{{"label", job.label()}, {"velocity", job.velocity}, {"error", e.what()}});
}

// Stops between jobs only: a take in progress is finished first. After a cancel the takes already
// made are kept, and sample_legato goes on to sync them and write their project files.
void run_jobs(LegatoRun& run) {
  const std::size_t n = run.jobs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (run.p.should_cancel && run.p.should_cancel()) {
      run.perf_log(fmt::format("cancelled after {} of {} job(s)", i, n));
      break;
    }
    const LegatoJob& job = run.jobs[i];
    run.perf_log(fmt::format("job {}/{} sourceKey={} ({}) targetKey={} ({}) direction={}", i + 1, n, job.src_name,
                             job.source, job.tgt_name, job.target, run.p.direction));
    err_line("[VELOCITY DEBUG] Capturing Legato " + run.title_direction + " " + job.src_name + " -> " + job.tgt_name +
             ":\n  sourceVelocity=" + std::to_string(run.p.source_velocity) +
             "\n  targetVelocity=" + value_text(job.velocity) + "\n  rootKey=" + job.tgt_name + " (" +
             std::to_string(job.target) + ")\n  lovel=" + std::to_string(job.lo_vel) +
             " hivel=" + std::to_string(job.hi_vel) + "\n  filename=" + job.filename);
    // Stands outside the try block, so an exception from this callback ends the whole batch
    // instead of counting as one failed job.
    if (run.p.job_started) run.p.job_started(i, job.to_record());
    try {
      run_job(run, job, i);
    } catch (const std::exception& e) {
      record_failure(run, job, e);
    }
  }
}

}  // namespace

// The form in which a job is handed to the job_started callback. The velocity stays the JSON value
// it was planned with.
Json LegatoJob::to_record() const {
  Json r = Json::object();
  r["source"] = source;
  r["target"] = target;
  r["src_name"] = src_name;
  r["tgt_name"] = tgt_name;
  r["velocity"] = velocity;
  r["lo_vel"] = lo_vel;
  r["hi_vel"] = hi_vel;
  r["rr"] = rr;
  r["rr_count"] = rr_count;
  r["filename"] = filename;
  return r;
}

// The result takes one of three shapes: the list of regions if they were asked for, null if no
// project files were wanted, otherwise the path of the SFZ file. Asking for regions wins over the
// other setting.
Json LegatoRunResult::value() const {
  if (return_regions) {
    Json list = Json::array();
    for (const auto& r : regions) list.push_back(r);
    return list;
  }
  if (!write_project_files) return nullptr;
  return sfz_path;
}

// Splits 0 to 127 among the velocities, halfway between neighbours. For 100, 40 and 80 the layers
// in order are 40 with 0 to 60, 80 with 61 to 90, and 100 with 91 to 127. An empty list gives no
// layers, and a single velocity gets the full range.
std::vector<LegatoLayer> legato_velocity_layers(const Json& velocities) {
  std::vector<Json> v;
  const std::size_t count = integer_list_size(velocities);
  v.reserve(count);
  for (std::size_t i = 0; i < count; ++i) v.push_back(integer_list_item(velocities, i));
  std::vector<double> num;
  for (const Json& x : v) num.push_back(strict_real(x));
  std::vector<std::size_t> order(v.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions by numeric value, so the layers keep the velocities as the JSON values they
  // came in. The sort is stable, and equal velocities stay in the order given.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return num[a] < num[b]; });
  std::vector<LegatoLayer> layers;
  const std::size_t n = order.size();
  for (std::size_t i = 0; i < n; ++i) {
    LegatoLayer layer;
    layer.velocity = v[order[i]];
    layer.lo_vel = i == 0 ? 0 : static_cast<std::int64_t>(std::trunc((num[order[i - 1]] + num[order[i]]) / 2.0)) + 1;
    layer.hi_vel = i + 1 == n ? 127 : static_cast<std::int64_t>(std::trunc((num[order[i]] + num[order[i + 1]]) / 2.0));
    // Repeated velocities can make the bounds cross: the middle one of three 80s gets 81 as its
    // low and 80 as its high, and the swap turns that into 80 to 81.
    if (layer.lo_vel > layer.hi_vel) std::swap(layer.lo_vel, layer.hi_vel);
    layers.push_back(std::move(layer));
  }
  return layers;
}

// Builds one job for each pair, layer and round robin, with the round robin changing fastest. Two
// pairs without a velocity of their own, two velocities and three round robins give 12 jobs. Their
// order here is the order of capture.
std::vector<LegatoJob> plan_legato_jobs(const Json& pairs, const Json& velocities, const std::string& direction,
                                        std::int64_t round_robins) {
  // Zero or a negative count still gives one take per layer.
  const std::int64_t rr_count = std::max<std::int64_t>(1, round_robins);
  const std::string prefix = direction == "up" ? "LegUp" : "LegDwn";
  // Worked out even if each pair brings its own velocity, so a bad velocity list is refused in
  // either case.
  const std::vector<LegatoLayer> shared_layers = legato_velocity_layers(velocities);
  std::vector<LegatoJob> jobs;
  if (!pairs.is_array()) throw TypeError("pairs must be a list of note pairs, got " + value_repr(pairs));
  for (const Json& pair : pairs) {
    const Json* source = find_key(pair, "source");
    const Json* target = find_key(pair, "target");
    if (source == nullptr) throw KeyError(qm::quoted("source"));
    if (target == nullptr) throw KeyError(qm::quoted("target"));
    const std::int64_t src = strict_int(*source);
    const std::int64_t tgt = strict_int(*target);
    std::vector<LegatoLayer> layers;
    const Json* own = find_key(pair, "velocity");
    // A pair with its own velocity, as legato_pairs makes them, gets that single layer and ignores
    // the shared ones. A null velocity counts as none.
    if (own != nullptr && !own->is_null()) {
      LegatoLayer layer;
      layer.velocity = strict_int(*own);
      const Json lo = value_default(pair, "lo_vel", nullptr);
      const Json hi = value_default(pair, "hi_vel", nullptr);
      // A missing bound opens the range to its end, 0 or 127; bounds given the wrong way round are
      // swapped below.
      layer.lo_vel = lo.is_null() ? 0 : strict_int(lo);
      layer.hi_vel = hi.is_null() ? 127 : strict_int(hi);
      if (layer.lo_vel > layer.hi_vel) std::swap(layer.lo_vel, layer.hi_vel);
      layers.push_back(std::move(layer));
    } else {
      layers = shared_layers;
    }
    for (const LegatoLayer& layer : layers) {
      for (std::int64_t k = 1; k <= rr_count; ++k) {
        LegatoJob job;
        job.source = src;
        job.target = tgt;
        job.src_name = midi_note_to_name(src);
        job.tgt_name = midi_note_to_name(tgt);
        job.velocity = layer.velocity;
        job.lo_vel = layer.lo_vel;
        job.hi_vel = layer.hi_vel;
        job.rr = k;
        job.rr_count = rr_count;
        // The name carries target, velocity and, with more than one round robin, a suffix such as
        // "_rr2", but not the source. Two pairs with the same target and velocity therefore ask
        // for the same name, and the name actually used is settled by the reservation in
        // finish_take.
        job.filename = prefix + "_" + job.tgt_name + "_v-" + value_text(layer.velocity) +
                       (rr_count > 1 ? "_rr" + std::to_string(k) : "") + ".wav";
        jobs.push_back(std::move(job));
      }
    }
  }
  return jobs;
}

// Raises the first letter of each run of letters and lowers the rest, so "DOWN" becomes "Down". A
// character without case ends the run: "up2x" becomes "Up2X".
std::string legato_title_case(const std::string& text) {
  std::string out;
  bool in_word = false;
  for (char32_t cp : utf8_decode(text)) {
    const std::string one = utf8_encode(cp);
    const bool cased = to_upper(one) != one || to_lower(one) != one;
    out += cased ? (in_word ? to_lower(one) : to_upper(one)) : one;
    in_word = cased;
  }
  return out;
}

// The steps build on each other: gain comes first so that the offset and silence thresholds see
// the final level, and the offset goes before trimming, because a constant offset could keep
// silence above the trim threshold. The fade comes last, at the end the trim has left.
AudioBuffer<float> process_legato_take(AudioBuffer<float> take, AudioBuffer<float> after, double input_gain_db,
                                       const std::string& channel_mode, bool trim_silence, double trim_threshold,
                                       bool use_zero, double sample_rate) {
  // Decibels to an amplitude factor: 20 dB multiplies by 10, -20 dB by 0.1, and 0 dB is skipped.
  if (input_gain_db != 0.0) scale_take(take, std::pow(10.0, input_gain_db / 20.0));
  take = fit_take_channels(std::move(take), channel_mode);

  // The plain mean of each channel is the starting estimate. An empty take keeps zeros, which
  // avoids dividing by no frames.
  std::vector<double> means(take.channels(), 0.0);
  for (std::size_t c = 0; c < take.channels() && take.frames() > 0; ++c) {
    double sum = 0.0;
    for (float s : take.channel(c)) sum += s;
    means[c] = sum / static_cast<double>(take.frames());
  }
  // The notes' own cycles bias the plain mean; where the instrument rests
  // at the take's end, or in what it played right after it, that rest is
  // the offset, so the removal leaves the silence at zero and a note's own
  // mean in it.
  if (after.frames() > 0) {
    // The rest gets the same gain and channel layout as the take; otherwise its offset would be on
    // another scale than the one being removed.
    if (input_gain_db != 0.0) scale_take(after, std::pow(10.0, input_gain_db / 20.0));
    after = fit_take_channels(std::move(after), channel_mode);
  }
  if (after.frames() > 0 && after.channels() == take.channels()) {
    // The joined buffer serves the measurement only. The take itself is not lengthened by the rest
    // that was played after it.
    AudioBuffer<float> joined(take.channels(), take.frames() + after.frames());
    for (std::size_t c = 0; c < take.channels(); ++c) {
      auto to = joined.channel(c);
      std::copy(take.channel(c).begin(), take.channel(c).end(), to.begin());
      std::copy(after.channel(c).begin(), after.channel(c).end(),
                to.begin() + static_cast<std::ptrdiff_t>(take.frames()));
    }
    means = resting_dc_offset(joined, std::move(means));
  } else {
    means = resting_dc_offset(take, std::move(means));
  }
  const bool offset =
      std::any_of(means.begin(), means.end(), [](double m) { return std::fabs(m) > LEGATO_DC_THRESHOLD; });
  // One channel over the threshold is enough to correct them all, each by its own offset. Below it
  // the samples stay untouched.
  if (offset) {
    for (std::size_t c = 0; c < take.channels(); ++c)
      for (float& s : take.channel(c)) s = static_cast<float>(static_cast<double>(s) - means[c]);
  }

  if (trim_silence) take = trim_audio_silence(take, trim_threshold, sample_rate, use_zero);

  // Looks at the stretch the fade would cover. A take no longer than that leaves tail_peak at 0.
  const auto tail = static_cast<std::size_t>(LEGATO_TAIL_FADE_S * sample_rate);
  double tail_peak = 0.0;
  if (take.frames() > tail) {
    for (std::size_t c = 0; c < take.channels(); ++c) {
      auto ch = take.channel(c);
      for (std::size_t f = take.frames() - tail; f < take.frames(); ++f)
        tail_peak = std::max(tail_peak, std::fabs(static_cast<double>(ch[f])));
    }
  }
  // Fades only an end that is still sounding, which would otherwise stop with a click; a take that
  // has already died away keeps its tail as it is.
  if (tail_peak > AMBIENCE_ACTIVE_AMP) take = apply_fade_out(take, LEGATO_TAIL_FADE_S, sample_rate);
  return take;
}

// Drops what comes before the target's onset, the lone source note included. An onset of 24256 in
// a render of 48000 frames leaves 23744. An onset at or below zero, or at or past the end, keeps
// the whole render.
AudioBuffer<float> cut_legato_take(const AudioBuffer<float>& full, std::int64_t onset_sample, double sample_rate) {
  const std::size_t frames = full.frames();
  const std::size_t start =
      onset_sample > 0 && static_cast<std::size_t>(onset_sample) < frames ? static_cast<std::size_t>(onset_sample) : 0;
  AudioBuffer<float> take(full.channels(), frames - start);
  for (std::size_t c = 0; c < full.channels(); ++c) {
    auto src = full.channel(c);
    std::copy(src.begin() + static_cast<std::ptrdiff_t>(start), src.end(), take.channel(c).begin());
  }
  // The cut falls where the source note is still sounding, so the take would begin on a jump; a
  // short linear ramp removes it.
  if (onset_sample > 0 && take.frames() > 0) {
    const std::size_t n =
        std::min(static_cast<std::size_t>(static_cast<std::int64_t>(LEGATO_FADE_IN_S * sample_rate)), take.frames());
    // The ramp divides by n - 1, so it needs at least two frames. With n = 5 the factors are 0,
    // 0.25, 0.5, 0.75 and 1.
    if (n > 1) {
      for (std::size_t c = 0; c < take.channels(); ++c) {
        auto ch = take.channel(c);
        for (std::size_t f = 0; f < n; ++f)
          ch[f] =
              static_cast<float>(static_cast<double>(ch[f]) * (static_cast<double>(f) / static_cast<double>(n - 1)));
      }
    }
  }
  return take;
}

// Project "My/Lib" with direction "up" gives "My_Lib_legato_up.sfz".
std::string legato_sfz_file_name(const std::string& project_name, const std::string& direction) {
  return safe_file_part(project_name) + "_legato_" + safe_file_part(direction) + ".sfz";
}

// Holds the direction but not the project, so another run of the same direction into the same
// folder writes to the same file.
std::string legato_sidecar_file_name(const std::string& direction) {
  return "autosampler_legato_" + safe_file_part(direction) + ".json";
}

// Writes the regions in the order given; the caller sorts them first. The project name lands in a
// comment line, which a line break would end, leaving the remainder to be read as SFZ code. That
// is why sample_legato refuses such characters.
std::string legato_sfz_text(const std::string& project_name, const std::string& direction,
                            const std::vector<Json>& regions) {
  std::string text = "// SFZ Legato " + legato_title_case(direction) + ": " + project_name +
                     "\n// Generated by Brannock\n\n<group>\n  ampeg_release=0.1\n\n";
  for (const auto& r : regions) text += build_sfz_region_line(r) + "\n";
  return text;
}

// The two files are treated differently: a sidecar that cannot be written is logged and noted in
// the result, while a failing SFZ file throws.
void write_legato_project_files(const SampleLegatoParams& p, std::vector<Json>& regions, LegatoRunResult& result) {
  result.sfz_path = (p.output_dir / legato_sfz_file_name(p.project_name, p.direction)).string();
  Json config = Json::object();
  config["mode"] = "legato";
  config["direction"] = p.direction;
  config["pre_trigger_ms"] = p.pre_trigger_ms;
  config["overlap_ms"] = p.overlap_ms;
  config["source_velocity"] = p.source_velocity;
  config["sustain_time"] = p.sustain_time;
  config["release_time"] = p.release_time;
  config["sample_rate"] = p.sample_rate;
  config["bit_depth"] = p.bit_depth;
  config["channels"] = normalize_channel_mode(Json(p.channels));
  Json meta = Json::object();
  meta["project_name"] = p.project_name;
  meta["legato_direction"] = p.direction;
  meta["regions"] = Json(regions);
  meta["config"] = std::move(config);
  try {
    atomic_write(p.output_dir / legato_sidecar_file_name(p.direction), to_json_text(meta, JsonStyle::File));
  } catch (const std::exception& e) {
    err_line(std::string("[LEGATO] Failed to write metadata JSON: ") + e.what());
    result.sidecar_error = e.what();
  }
  // Sorted after the sidecar text was made, so the sidecar lists the regions in capture order and
  // the SFZ file in its own. The caller's vector is what gets sorted, and the result later carries
  // that order.
  sort_regions_for_sfz(regions);
  atomic_write(result.sfz_path, legato_sfz_text(p.project_name, p.direction, regions));
}

// Takes the parameters by value and fills in the plug-in fields on its own copy, so the caller's
// record does not change. The settings are checked before the first job, so a bad one throws
// without a take having been rendered.
LegatoRunResult sample_legato(SampleLegatoParams params) {
  SampleLegatoParams& p = params;
  for (const auto& [what, text] : {std::pair{"project_name", &p.project_name}, std::pair{"direction", &p.direction}})
    if (has_control_or_line_break(*text))
      throw ValueError(std::string(what) + " " + qm::quoted(*text) +
                       " must not contain control or line-break characters");
  // Held in a local so that it lasts until the batch is over.
  auto clock = offline_midi_clock(p.midi.tempo);

  LegatoRun run(p);
  run.perf_log = [cb = p.perf_callback](const std::string& message) {
    err_line("[LEGATO CAPTURE] " + message);
    if (cb) cb(message);
  };
  run.perf_log("started direction=" + p.direction +
               " pairs=" + std::to_string(p.pairs.is_array() ? p.pairs.size() : 0) +
               " perf_callback received: " + true_false(static_cast<bool>(p.perf_callback)));

  run.sr = static_cast<double>(p.sample_rate);
  if (p.sample_rate <= 0) throw ValueError("sample_rate must be above 0, got " + std::to_string(p.sample_rate));
  // Owns a plug-in loaded here, while p.plugin and run.plugin merely point to it, so it has to
  // stay in scope until the function returns.
  std::optional<PreparedPlugin> loaded;
  // With a plug-in from the caller, its latency and restored flag are taken as the caller set
  // them; a plug-in loaded here supplies its own.
  if (p.plugin == nullptr) {
    loaded = load_and_prepare_plugin(p.plugin_path, p.plugin_state, run.sr, p.loaders);
    p.plugin = loaded->renderer.get();
    p.plugin_latency_samples = loaded->latency_samples;
    p.plugin_state_restored = loaded->state_restored;
  }
  run.plugin = p.plugin;

  run.wav_subtype = wav_subtype_for_bit_depth(Json(p.bit_depth));
  run.channel_mode = normalize_channel_mode(Json(p.channels));
  // Anything but Mono is rendered in two channels. For Auto, the final layout is left to
  // fit_take_channels once there is audio to look at.
  run.num_channels = run.channel_mode == "Mono" ? 1 : 2;
  const char* debug_env = std::getenv("BRANNOCK_DEBUG_AUDIO");
  run.debug_audio = strip(debug_env ? debug_env : "") == "1";

  fs::create_directories(p.output_dir);
  run.samples_dir = p.output_dir / "Samples";
  fs::create_directories(run.samples_dir);

  const std::int64_t rr_count = std::max<std::int64_t>(1, p.round_robins);
  run.hold_notes = p.midi.keyswitch_hold_notes.get();
  run.hold_vel = p.midi.keyswitch_velocity.get();
  run.hold_ch = p.midi.midi_channel.get();
  // A short or negative overlap is raised to the minimum for the printed report; the timeline
  // below is given the milliseconds as they were set.
  run.overlap_s = std::max(LEGATO_MIN_OVERLAP_S, static_cast<double>(p.overlap_ms) / 1000.0);
  // Checked up front because a NaN here would spread through the samples or make the threshold
  // comparisons meaningless in each take.
  run.input_gain_db = finite_number(p.input_gain_db, "input_gain_db");
  run.trim_threshold = finite_number(p.trim_threshold, "trim_threshold");
  (void)finite_number(p.sustain_time, "sustain_time");
  (void)finite_number(p.release_time, "release_time");
  run.title_direction = legato_title_case(p.direction);
  // Every job places its notes alike: the times are the run's.
  // The pre-roll counts only before held notes.
  const bool hold = !run.hold_notes.empty();
  run.times = legato_timeline({p.pre_trigger_ms, p.overlap_ms, p.sustain_time, p.release_time, p.add_release, hold,
                               hold ? Json(p.midi.pre_roll_ms.get()) : Json(nullptr)});
  // The comparison alone would let NaN through, so the finite test stands first.
  if (!std::isfinite(run.times.total_duration) || run.times.total_duration <= 0.0)
    throw ValueError("the legato take would last no time (sustain_time " + value_repr(Json(p.sustain_time)) + ")");
  run.jobs = plan_legato_jobs(p.pairs, p.velocities, p.direction, rr_count);

  err_line(fmt::format("[LEGATO] {} jobs from {} pairs \u00d7 {} RR", run.jobs.size(), p.pairs.size(), rr_count));
  err_line("[LEGATO] render instance id: " + plugin_instance_label(*run.plugin));
  err_line("[LEGATO] state applied to render instance: " + true_false(p.plugin_state_restored));
  err_line("[LEGATO] plugin reset before render: " + true_false(!p.preserve_plugin_state));

  run.durable = std::make_unique<TakeSyncGroup>();
  run_jobs(run);
  // Every take is on disk under its name before the instrument names it.
  drop_lost_takes(run.durable->finish(), run.regions, run.failed);
  // Booked before the failure check below, so the time of a batch that then throws is still
  // counted.
  PluginProfile& profile = plugin_profile(*run.plugin);
  profile.render_time_total = profile.render_time_total.load() + run.render_time;
  profile.write_time_total = profile.write_time_total.load() + run.write_time;
  profile.audio_seconds_total = profile.audio_seconds_total.load() + run.audio_seconds;
  profile.samples_written_total += run.samples_written;

  // Filled before the throw below, so the caller can read the single failures even when the whole
  // batch fails. The entries are appended to whatever the vector already holds.
  if (p.failed_jobs_out != nullptr)
    p.failed_jobs_out->insert(p.failed_jobs_out->end(), run.failed.begin(), run.failed.end());
  if (!run.failed.empty()) {
    const std::string summary = failure_summary(run.failed);
    const std::string count = std::to_string(run.failed.size());
    err_line("[LEGATO] batch finished with " + count + " failed job(s): " + summary);
    run.perf_log("batch failures " + count + ": " + summary);
    // A batch throws only if something failed and no take is left. One good take is enough for a
    // normal result with the failures listed beside it, and a run cancelled before its first job
    // returns no regions and no error.
    if (run.regions.empty())
      throw RuntimeError("All " + count + " legato jobs failed. First error: " +
                         value_text(value_default(run.failed.front(), "error", nullptr)));
  }
  run.perf_log("finished direction=" + p.direction + " regions=" + std::to_string(run.regions.size()));
  const auto total = static_cast<std::int64_t>(run.jobs.size());
  // Sent after a cancel as well, so it means the batch has ended, not that each job was captured.
  if (p.progress_callback) p.progress_callback(total, total, "Complete", 0, 0.0);

  LegatoRunResult result;
  // Filled in even when no files are written; LegatoRunResult::value then gives null instead of
  // this path.
  result.sfz_path = (p.output_dir / legato_sfz_file_name(p.project_name, p.direction)).string();
  result.return_regions = p.return_regions;
  result.write_project_files = p.write_project_files;
  if (p.write_project_files) write_legato_project_files(p, run.regions, result);
  // Moved only now, because writing the project files still reads and sorts the regions.
  result.regions = std::move(run.regions);
  result.failed_jobs = std::move(run.failed);
  result.render_seconds = run.render_time;
  result.process_seconds = run.process_time;
  result.write_seconds = run.write_time;
  return result;
}

// A key that is missing leaves the default of its field in place. How null is taken depends on the
// helper: text, integer and real treat it as missing, json copies it over the default, and flag
// hands it to truthy.
SampleLegatoParams legato_params_from_record(const Json& settings) {
  SampleLegatoParams p;
  auto given = [&settings](std::string_view key) -> const Json* {
    const Json* v = find_key(settings, key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  auto json = [&](std::string_view key, Json& out) {
    if (const Json* v = find_key(settings, key)) out = *v;
  };
  auto text = [&](std::string_view key, auto& out) {
    // Text fields accept other kinds too: a bit depth given as the number 24 is read as "24".
    if (const Json* v = given(key)) out = v->is_string() ? v->get<std::string>() : value_text(*v);
  };
  auto integer = [&](std::string_view key, std::int64_t& out) {
    if (const Json* v = given(key)) out = strict_int(*v);
  };
  auto real = [&](std::string_view key, double& out) {
    if (const Json* v = given(key)) out = strict_real(*v);
  };
  auto flag = [&settings](std::string_view key, bool& out) {
    if (const Json* v = find_key(settings, key)) out = truthy(*v);
  };
  text("plugin_path", p.plugin_path);
  if (const Json* v = given("output_dir")) p.output_dir = value_text(*v);
  text("project_name", p.project_name);
  text("direction", p.direction);
  json("pairs", p.pairs);
  json("velocities", p.velocities);
  integer("source_velocity", p.source_velocity);
  integer("pre_trigger_ms", p.pre_trigger_ms);
  integer("overlap_ms", p.overlap_ms);
  real("sustain_time", p.sustain_time);
  real("release_time", p.release_time);
  integer("sample_rate", p.sample_rate);
  text("bit_depth", p.bit_depth);
  text("channels", p.channels);
  flag("trim_silence", p.trim_silence);
  real("trim_threshold", p.trim_threshold);
  real("input_gain_db", p.input_gain_db);
  flag("auto_tail_detect", p.auto_tail_detect);
  flag("add_release", p.add_release);
  integer("round_robins", p.round_robins);
  // Taken only from a string; null or any other kind leaves the state unset, which is not the same
  // as an empty state.
  if (const Json* v = find_key(settings, "plugin_state"); v != nullptr && v->is_string())
    p.plugin_state = v->get<std::string>();
  integer("plugin_latency_samples", p.plugin_latency_samples);
  flag("plugin_state_restored", p.plugin_state_restored);
  flag("preserve_plugin_state", p.preserve_plugin_state);
  flag("write_project_files", p.write_project_files);
  flag("return_regions", p.return_regions);
  // The MIDI settings are read from the same flat record and not from a nested object.
  p.midi = MidiPerformanceSettings::from_payload(settings);
  flag("use_zero", p.use_zero);
  flag("replace_existing", p.replace_existing);
  return p;
}

// The counterpart of legato_params_from_record, with the same key names, so a field added to one
// has to be added to the other. The plug-in pointer, the loaders and the callbacks are not part of
// the record and must be set again by whoever reads it.
Json legato_params_record(const SampleLegatoParams& p) {
  Json r = Json::object();
  r["plugin_latency_samples"] = p.plugin_latency_samples;
  r["plugin_state_restored"] = p.plugin_state_restored;
  r["output_dir"] = p.output_dir.string();
  r["project_name"] = p.project_name;
  r["sample_rate"] = p.sample_rate;
  r["bit_depth"] = p.bit_depth;
  r["channels"] = p.channels;
  r["trim_silence"] = p.trim_silence;
  r["trim_threshold"] = p.trim_threshold;
  r["use_zero"] = p.use_zero;
  r["input_gain_db"] = p.input_gain_db;
  // The key is left out when there is no state, which the reader turns back into an unset one.
  if (p.plugin_state) r["plugin_state"] = *p.plugin_state;
  r["preserve_plugin_state"] = p.preserve_plugin_state;
  r["write_project_files"] = p.write_project_files;
  r["return_regions"] = p.return_regions;
  // Adds its keys to this same object, where MidiPerformanceSettings::from_payload looks for them.
  p.midi.write_to(r);
  r["replace_existing"] = p.replace_existing;
  r["plugin_path"] = p.plugin_path;
  r["direction"] = p.direction;
  r["pairs"] = p.pairs;
  r["velocities"] = p.velocities;
  r["source_velocity"] = p.source_velocity;
  r["pre_trigger_ms"] = p.pre_trigger_ms;
  r["overlap_ms"] = p.overlap_ms;
  r["sustain_time"] = p.sustain_time;
  r["release_time"] = p.release_time;
  r["auto_tail_detect"] = p.auto_tail_detect;
  r["add_release"] = p.add_release;
  r["round_robins"] = p.round_robins;
  return r;
}

}  // namespace qm::sampling
