#include "sampling/live/live_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "model/record_fields.hpp"
#include "model/resample.hpp"
#include "sampling/engine/envelope.hpp"
#include "sampling/live/live_engine.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/batch/sampling_batch.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/take_edges.hpp"
#include "sampling/engine/trim_silence.hpp"
#include "sampling/engine/unheard_first_note.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/wav_write.hpp"
#include "sampling/engine/region_record.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

// How long a process call may take before a take that finds the instance
// still inside it calls the plug-in stuck: blocks take milliseconds.
constexpr double STUCK_PROCESS_S = 0.5;
using plughost::MidiMessage;

namespace {

// What a run says once its stream's audio server went away: no take can be
// recorded any more, so the run ends there (not after the backend's
// watchdog), its finished takes kept and every other one failed with this.
constexpr const char* AUDIO_OUTPUT_LOST =
    "The audio output stopped during the run: its audio server went away. Start an audio server (the README's JACK "
    "line), select the plug-in again and send the run again; the takes finished before are kept.";

// The host's status once that happened: the host has no stream any more, a
// fault of the machine's audio, not of the plug-in.
constexpr const char* AUDIO_STREAM_LOST =
    "The audio output stopped: its audio server went away. Start an audio server (the README's JACK line) and "
    "select again";

struct AudioOutputLost : RuntimeError {
  AudioOutputLost() : RuntimeError(AUDIO_OUTPUT_LOST) {}
};

const std::vector<std::string> LAYERS = {"Sustain", "Legato Up", "Legato Down", "Note Off"};
constexpr double PEAK_FLOOR = 1e-05;
// An instance counts as quiet before a take's note once its last 50 ms stay
// at or below -65 dBFS; it gets at most 2 s to get there (the offline
// route's drain between notes).
constexpr double QUIET_AMP = 0.0005623413251903491;
constexpr double QUIET_WINDOW_S = 0.05;
constexpr double QUIET_LIMIT_S = 2.0;
// A stream runs late over a take when the wall clock passed the audio it
// played by more than 10 %, and at least 50 ms (more than the capture
// thread's polling can account for).
constexpr double LATE_SHARE = 0.1;
constexpr double LATE_MIN_S = 0.05;

double plan_real(const Json& plan, std::string_view key, double fallback) {
  const Json* v = model::non_null_entry(plan, key);
  return v ? strict_real(*v) : fallback;
}

bool plan_flag(const Json& plan, std::string_view key, bool fallback) {
  const Json* v = model::non_null_entry(plan, key);
  return v ? strict_flag(*v) : fallback;
}

std::int64_t job_int(const Json& job, std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) {
  const Json* v = model::non_null_entry(job, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    throw ValueError("the job has no " + std::string(key));
  }
  return strict_int(*v);
}

std::string job_text(const Json& job, std::string_view key, const std::string& fallback) {
  const Json* v = model::non_null_entry(job, key);
  return v ? value_text(*v) : fallback;
}

// The job's name in reports: its label, else the name of its note (else its
// target, else 60). A note that cannot be read is shown as it was given, so
// the job still gets a name under which it is reported as failed.
std::string job_label(const Json& job) {
  if (const Json* label = model::non_null_entry(job, "label")) return value_text(*label);
  const Json* note = model::non_null_entry(job, "note");
  if (note == nullptr) note = model::non_null_entry(job, "target");
  if (note == nullptr) return midi_note_to_name(std::int64_t{60});
  try {
    return midi_note_to_name(strict_int(*note));
  } catch (const std::exception&) {
    return value_text(*note);
  }
}

std::int64_t progress_velocity(const Json& job) {
  const Json* v = model::non_null_entry(job, "velocity");
  if (v == nullptr) return 0;
  try {
    return strict_int(*v);
  } catch (const std::exception&) {
    return 0;
  }
}

double round_db(double peak) { return peak > PEAK_FLOOR ? 20.0 * std::log10(peak) : -90.0; }

// The recording side of one run: arms the tap, drains it while the run waits
// (the tap's ring holds a couple of seconds), and joins what it took.
class TakeRecorder {
 public:
  TakeRecorder(LiveEngine& engine, const CaptureSettings& s) : e_(engine), s_(s) {
    ring_frames_ = static_cast<std::size_t>(std::max(s.engine_sr, 8000)) * 2;
  }

  void silence_reset() {
    e_.midi_queue.push(MidiMessage::control_change(0, 120, 0));
    e_.midi_queue.push(MidiMessage::control_change(0, 123, 0));
    wait(0.15);
  }

  void arm() {
    // The tap has been off for at least three blocks (the last snapshot
    // waited them out), so the callback is not inside it.
    e_.capture.prepare(ring_frames_, LiveEngine::CHANNELS, e_.capture_max_frames);
    frames_.clear();
    busy_at_arm_ = e_.busy_blocks.load();
    underruns_at_arm_ = e_.underruns.load();
    e_.longest_render_ns.store(0, std::memory_order_relaxed);
    note_seen_ = false;
    gave_up_ = false;
    e_.capture.set_active(true);
  }

  void disarm() { e_.capture.set_active(false); }

  // Waits, recording, until the instance is quiet or QUIET_LIMIT_S passed:
  // VST3 instruments hear no all-notes-off controller, so the last note's
  // release may still ring into this take's start.
  void settle() { settle_below(QUIET_AMP, QUIET_LIMIT_S); }

  // Before the run's first take: its first note once, unheard, through the
  // stream, and recorded only to hear it die away.
  void play_first_note_unheard(std::int64_t note) {
    arm();
    UnheardNoteSteps steps;
    steps.play = [this](const std::vector<MidiMessage>& messages, double seconds) {
      double at = 0.0;
      for (MidiMessage m : messages) {
        wait(m.time - at);
        at = std::max(at, m.time);
        m.time = 0.0;
        queue(m);
      }
      wait(seconds - at);
    };
    steps.silence = [this] { silence_reset(); };
    steps.wait_until_gone = [this](double threshold_db, double max_s) {
      settle_below(std::pow(10.0, threshold_db / 20.0), max_s);
    };
    sampling::play_first_note_unheard(note, steps);
    disarm();
    frames_.clear();
    frames_.shrink_to_fit();
  }

  // Queues the note the take is measured from: the take starts at the block
  // that plays it (less the instance's reported latency), as an offline take
  // starts at its note.
  void queue_take_note(const MidiMessage& note_on) {
    e_.capture.expect_note_on();
    e_.midi_queue.push(note_on);
  }

  void queue(const MidiMessage& m) { e_.midi_queue.push(m); }

  // Where play() counts the stream's frames from: the frame the tap has
  // reached when it is called, the take's note, or the take's note-off.
  enum class From { Now, Note, NoteOff };

  // Lets the stream play `seconds` of audio past `from`, and `extra_frames`
  // more, draining the tap meanwhile. The note is held by the stream's own
  // clock, not the wall clock's: a stream that runs late (a loaded machine's
  // audio server skipping cycles) played a 1 s note for 0.89 s of audio,
  // which was mapped as a whole take. A stream that has not got there after
  // twice the time asked and a second more has stalled: the wait gives up
  // and the take is judged short.
  void play(double seconds, From from, std::int64_t extra_frames = 0) {
    using Clock = std::chrono::steady_clock;
    // A take whose stream has not come is damaged already: its next steps
    // do not wait for it again.
    if (gave_up_) return;
    const double rate = std::max(s_.engine_sr, 1);
    const std::int64_t need = static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds) * rate)) +
                              std::max<std::int64_t>(0, extra_frames);
    const std::int64_t start = e_.capture.frames_total();
    const auto limit = Clock::now() +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           2.0 * (std::max(0.0, seconds) + static_cast<double>(extra_frames) / rate) + 1.0));
    for (;;) {
      e_.capture.drain_into(frames_);
      const auto now = Clock::now();
      const std::int64_t total = e_.capture.frames_total();
      if (!note_seen_ && e_.capture.note_on_frame() >= 0) {
        note_seen_ = true;
        note_wall_ = now;
        note_total_ = total;
      }
      const std::int64_t anchor = from == From::Now    ? start
                                  : from == From::Note ? e_.capture.note_on_frame()
                                                       : e_.capture.note_off_frame();
      // A tap cut at its limit records nothing more: the take is truncated.
      const bool reached = (anchor >= 0 && total - anchor >= need) || e_.capture.overflow();
      if (reached || now >= limit) {
        gave_up_ = gave_up_ || !reached;
        end_wall_ = now;
        end_total_ = total;
        return;
      }
      if (e_.stream_lost()) throw AudioOutputLost();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The frames of the instance's reported latency: a take starts that much
  // after its note.
  std::int64_t latency_frames() const {
    return e_.latency_resolved.is_set() ? std::max<std::int64_t>(0, e_.latency_samples.load()) : 0;
  }

  // Queues the note-off the held take ends at: its release take starts at
  // the block that plays it.
  void queue_take_note_off(const MidiMessage& note_off) {
    e_.capture.expect_note_off();
    e_.midi_queue.push(note_off);
  }

  // Waits until the audio callback has come back from every block it began
  // before now: while the instance is inside one, the take is not whole. An
  // instance that never comes back (it hangs in its audio call) holds the
  // run here, sending nothing, so the backend's watchdog stops this worker
  // as it stops one whose offline render hangs, and names every take the
  // hang cost instead of this run mapping a broken take and recording the
  // rest into a dead stream. A run told to stop meanwhile fails the take.
  // A stream that is not running (or whose gate is closed) calls nothing
  // and is not waited for. A stop is taken for a hang only once the block
  // is overdue: a cancel that lands while a healthy block is under way
  // keeps the take, as the run's cancel promises.
  void wait_for_the_audio_call() {
    const std::int64_t entered = e_.callbacks.load();
    const auto since = std::chrono::steady_clock::now();
    const auto overdue = std::chrono::duration<double>(std::max(1.0, 20.0 * s_.block_dur));
    while (e_.callbacks.load() == entered && e_.stream_exists() && e_.callback_gate.is_set()) {
      if (e_.stream_lost()) throw AudioOutputLost();
      if ((!e_.running.is_set() || e_.cancel_render.is_set()) && std::chrono::steady_clock::now() - since > overdue)
        throw RuntimeError("The plug-in did not return from its audio call: it appears to hang.");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Engine frames from the take note's block to its note-off's block, as
  // the instrument heard them; -1 when either was not seen.
  std::int64_t note_off_offset() const {
    const std::int64_t on = e_.capture.note_on_frame(), off = e_.capture.note_off_frame();
    return on >= 0 && off >= on ? off - on : -1;
  }

  // Sleeps `seconds` on the wall clock, draining the tap as it fills.
  void wait(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    for (;;) {
      e_.capture.drain_into(frames_);
      const auto now = Clock::now();
      if (now >= end) break;
      const Clock::duration step = std::chrono::milliseconds(10);
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, step));
    }
  }

  // The take recorded since arm(), channel-first at the engine rate.
  // `truncated` tells whether the tap hit its ten-minute limit.
  AudioBuffer<float> snapshot(bool& truncated) {
    wait(3.0 * s_.block_dur);
    wait_for_the_audio_call();
    e_.capture.drain_into(frames_);
    truncated = e_.capture.overflow();
    truncated_at_snapshot_ = truncated;
    e_.capture.clear_overflow();
    const std::int64_t note_frame = e_.capture.note_on_frame();
    if (note_frame >= 0) {
      const std::int64_t latency = latency_frames();
      const auto head = static_cast<std::size_t>(note_frame + latency) * LiveEngine::CHANNELS;
      // A take shorter than its head keeps what it has, as an offline take
      // shorter than the latency does.
      if (head < frames_.size()) frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head));
    }
    lost_at_snapshot_ = e_.capture.frames_dropped();
    busy_at_snapshot_ = e_.busy_blocks.load() - busy_at_arm_;
    underruns_at_snapshot_ = e_.underruns.load() - underruns_at_arm_;
    if (frames_.empty()) return AudioBuffer<float>(LiveEngine::CHANNELS, 0);
    AudioBuffer<float> take = AudioBuffer<float>::from_interleaved(frames_, LiveEngine::CHANNELS);
    frames_.clear();
    frames_.shrink_to_fit();
    return take;
  }

  // Why the take snapshot() just gave is not the note as the instrument
  // played it, or nullopt when it is. The tap records the instance's own
  // output, so an xrun of the audio server costs the device's output, not
  // the take; what costs the take is a block left silent or lost on its way
  // here, or a stream that stalled so long that the note was not held as
  // asked (play() gave up). `hold_s` is how long the take's note was asked
  // to sound before its note-off (0: the note-off is not the take's),
  // `take_s` how long the take was asked to run from its note.
  std::optional<std::string> damage(const AudioBuffer<float>& take, double hold_s, double take_s) {
    silent_while_late_ = false;
    stuck_ = false;
    if (lost_at_snapshot_ > 0)
      return fmt::format("the recording fell behind the audio stream and lost {} frames", lost_at_snapshot_);
    if (busy_at_snapshot_ > 0)
      return fmt::format("the instance was busy for {} audio block(s), which went silent", busy_at_snapshot_);
    if (e_.capture.note_on_frame() < 0) {
      // The note waits in a block the instance has not returned from, or
      // came in one after a process call that held the instance past the
      // take: the plug-in is stuck in its process call, not deaf to notes.
      if (const std::int64_t entered = e_.render_entered_ns.load(std::memory_order_relaxed); entered > 0) {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        const double inside = static_cast<double>(now - entered) / 1e9;
        if (inside >= STUCK_PROCESS_S) {
          stuck_ = true;
          return fmt::format("the plug-in is stuck in its process call (inside it for {:.2f} s), so the note never "
                             "reached the instrument",
                             inside);
        }
      }
      if (const double longest = static_cast<double>(e_.longest_render_ns.load(std::memory_order_relaxed)) / 1e9;
          longest >= STUCK_PROCESS_S) {
        stuck_ = true;
        return fmt::format("the plug-in was stuck in its process call for {:.2f} s, so the note never reached the "
                           "instrument in time",
                           longest);
      }
      return std::string("the note never reached the instrument");
    }
    const double rate = std::max(s_.engine_sr, 1);
    // play() waits for the stream's frames, so a whole take is as long as
    // asked to within a block.
    const double slack = std::ceil(s_.block_dur * rate);
    const std::int64_t held = note_off_offset();
    if (hold_s > 0.0 && held >= 0 && static_cast<double>(held) + slack < hold_s * rate)
      return fmt::format("the audio stream stalled: the note sounded {:.2f} s of the {:.2f} s asked",
                         static_cast<double>(held) / rate, hold_s);
    // A take cut at the tap's limit is short by design, and says so.
    if (!truncated_at_snapshot_ && (gave_up_ || static_cast<double>(take.frames()) + slack < take_s * rate))
      return fmt::format("the audio stream stalled: the take holds {:.2f} s of the {:.2f} s asked",
                         static_cast<double>(take.frames()) / rate, take_s);
    float peak = 0.0f;
    for (std::size_t i = 0; i < take.channels() * take.frames(); ++i) peak = std::max(peak, std::fabs(take.data()[i]));
    if (peak >= LiveEngine::SILENT_PEAK) return std::nullopt;
    // A note of an instrument that has made sound before should sound too.
    if (e_.has_sounded.load()) return std::string("the note made no sound, though the plug-in sounds");
    // One that never has may be silent by design, unless its note was
    // played while the stream ran late: then its silence says nothing of
    // the instrument, and a run whose every take is silent so would map
    // nothing but silence.
    if (underruns_at_snapshot_ > 0) {
      silent_while_late_ = true;
      return fmt::format("the note made no sound while the audio stream ran late ({} underrun(s))",
                         underruns_at_snapshot_);
    }
    if (note_seen_) {
      const double wall = std::chrono::duration<double>(end_wall_ - note_wall_).count();
      const double played = static_cast<double>(end_total_ - note_total_) / rate;
      if (wall - played > std::max(LATE_MIN_S, LATE_SHARE * played)) {
        silent_while_late_ = true;
        return fmt::format("the note made no sound while the audio stream ran late ({:.2f} s of audio in {:.2f} s)",
                           played, wall);
      }
    }
    return std::nullopt;
  }

  // Records a take with `record` (which arms, plays and snapshots), once
  // more when the first is damaged, after the instance is told to fall
  // silent. A second damaged take fails the job, naming why: a take that
  // lost its audio is never mapped as the note. A run told to stop does not
  // record again.
  AudioBuffer<float> record_whole(const std::string& who, const std::function<AudioBuffer<float>()>& record,
                                  double hold_s, double take_s) {
    AudioBuffer<float> take = record();
    std::optional<std::string> why = damage(take, hold_s, take_s);
    if (!why) return take;
    const bool stopping = !e_.running.is_set() || e_.cancel_render.is_set();
    if (!stopping) {
      log_raw("[CREATE SAMPLES] " + who + ": " + *why + "; recording it again.", LogStream::Err);
      e_.emit(log_event(who + ": " + *why + "; recording it again."));
      silence_reset();
      take = record();
      why = damage(take, hold_s, take_s);
      if (!why) return take;
      // Silent twice from an instrument never heard in this run, with every
      // block played and the note delivered: the lateness is all that speaks
      // against it, and an instrument silent by design (a checker, an
      // effect-like class) must not fail on a loaded machine. It is kept, and
      // the run says so.
      if (silent_while_late_) {
        const std::string kept = who + ": " + *why + " again; the silent take is kept, as this instrument has " +
                                 "made no sound in this run.";
        log_raw("[CREATE SAMPLES] " + kept, LogStream::Err);
        e_.emit(log_event(kept));
        return take;
      }
    }
    // A plug-in that hangs in its process call does so on any machine.
    const char* advice = stuck_ ? "the plug-in hangs in its process call, which no less loaded machine mends"
                                : "record it again with the machine less loaded";
    throw RuntimeError("The take was damaged" + std::string(stopping ? "" : " twice") + " (" + *why + "): " + advice +
                       ".");
  }

 private:
  // Waits, recording, until the last QUIET_WINDOW_S held no sample above
  // `amp`, or `limit_s` passed.
  void settle_below(double amp, double limit_s) {
    const auto window = static_cast<std::size_t>(QUIET_WINDOW_S * std::max(s_.engine_sr, 1)) * LiveEngine::CHANNELS;
    for (double waited = 0.0; waited < limit_s; waited += 0.01) {
      wait(0.01);
      if (frames_.size() < window) continue;
      const auto from = frames_.end() - static_cast<std::ptrdiff_t>(window);
      if (std::all_of(from, frames_.end(), [amp](float v) { return std::fabs(v) <= amp; })) return;
    }
  }

  LiveEngine& e_;
  const CaptureSettings& s_;
  std::size_t ring_frames_;
  std::vector<float> frames_;
  std::int64_t busy_at_arm_ = 0;
  std::int64_t busy_at_snapshot_ = 0;
  std::int64_t underruns_at_arm_ = 0;
  std::int64_t underruns_at_snapshot_ = 0;
  // The last damage found was a silent note of an instrument never heard,
  // on a late stream.
  bool silent_while_late_ = false;
  // The last damage found was a plug-in stuck in its process call.
  bool stuck_ = false;
  // The stream's pace over the take: the wall clock and the tap's frames
  // where play() first saw the take's note, and where it last returned.
  bool note_seen_ = false;
  std::chrono::steady_clock::time_point note_wall_{}, end_wall_{};
  std::int64_t note_total_ = 0, end_total_ = 0;
  // Whether a play() gave up on a stream that did not get there.
  bool gave_up_ = false;
  std::int64_t lost_at_snapshot_ = 0;
  bool truncated_at_snapshot_ = false;
};

std::string sidecar_text(const CaptureSettings& s, const std::vector<Json>& regions) {
  Json sidecar = Json::object();
  sidecar["project_name"] = s.project_name;
  sidecar["layers"] = Json(LAYERS);
  sidecar["regions"] = Json(regions);
  Json config = Json::object();
  config["mode"] = "realtime";
  config["sampleRate"] = s.sr;
  config["channels"] = s.channel_mode;
  sidecar["config"] = std::move(config);
  return to_json_text(sidecar, JsonStyle::File);
}

// The record of a job that failed with `error`.
Json failed_job(const Json& job, const std::string& label, const std::string& error) {
  Json failed = Json::object();
  const Json* note = job.is_object() ? model::non_null_entry(job, "note") : nullptr;
  if (note == nullptr && job.is_object()) note = model::non_null_entry(job, "target");
  failed["note"] = note ? *note : Json(nullptr);
  failed["velocity"] = job.is_object() ? value_default(job, "velocity", nullptr) : Json(nullptr);
  failed["label"] = label;
  failed["error"] = error;
  return failed;
}

struct RunState {
  std::vector<Json> regions;
  std::vector<Json> failed_jobs;
  bool cancelled = false;
  bool output_lost = false;
  // Takes are synced and named off the capture thread, which goes on to the
  // next note meanwhile.
  TakeSyncGroup* durable = nullptr;
  // Told of each take once its file is whole (the run's record).
  std::function<void(const Json& region)> on_take;
};

// Which job of the plan a take of a normal job is, and which legato take.
std::string normal_take_key(const Json& note, const Json& velocity, const Json& rr) {
  return value_text(note) + '\x1f' + value_text(velocity) + '\x1f' + value_text(rr);
}
std::string legato_take_key(const Json& direction, const Json& source, const Json& target, const Json& velocity,
                            const Json& rr) {
  return value_text(direction) + '\x1f' + value_text(source) + '\x1f' + value_text(target) + '\x1f' +
         value_text(velocity) + '\x1f' + value_text(rr);
}

// The run's record, and what it keeps of a stopped run of the same plan on
// the same plug-in into the same folder: the takes of each job it keeps, by
// the job's place in the plan. The record speaks of jobs as the offline
// roads plan them: a normal job by its note, velocity and round robin, a
// legato job as a pair of a legato layer (its direction and round-robin
// count), whose round robins are kept or recorded again together.
struct TakenOver {
  std::unique_ptr<RunRecord> record;
  std::map<std::size_t, std::vector<Json>> kept;
};

TakenOver take_over_stopped_run(const LiveEngine& engine, const Json& plan, const Json& jobs,
                                const CaptureSettings& s) {
  TakenOver out;
  std::vector<Json> normal;
  std::map<std::string, std::size_t> normal_job;
  struct Layer {
    LegatoLayerPlan plan;
    std::map<std::string, std::vector<std::size_t>> jobs_of_pair;
  };
  std::map<std::pair<std::string, std::int64_t>, Layer> layers;
  std::map<std::string, std::size_t> legato_job;
  const auto pair_key = [](const Json& pair) { return to_json_text(pair, JsonStyle::Protocol); };
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Json& job = jobs[i];
    if (!job.is_object()) continue;
    const Json rr = value_default(job, "rr", 1);
    if (job_text(job, "kind", "normal") != "legato") {
      const Json* note = model::non_null_entry(job, "note");
      const Json* velocity = model::non_null_entry(job, "velocity");
      if (note == nullptr || velocity == nullptr) continue;
      normal.push_back(Json{{"root_key", *note}, {"capture_velocity", *velocity}, {"rr", rr}});
      normal_job[normal_take_key(*note, *velocity, rr)] = i;
      continue;
    }
    const Json* source = model::non_null_entry(job, "source");
    const Json* target = model::non_null_entry(job, "target");
    const Json* velocity = model::non_null_entry(job, "velocity");
    const Json* rr_count = model::non_null_entry(job, "rr_count");
    if (source == nullptr || target == nullptr || velocity == nullptr || !velocity->is_number_integer() ||
        (rr_count != nullptr && !rr_count->is_number_integer()))
      continue;
    const std::string direction = job_text(job, "direction", "up");
    Layer& layer = layers[{direction, rr_count != nullptr ? rr_count->get<std::int64_t>() : 1}];
    layer.plan.direction = direction;
    layer.plan.round_robins = rr_count != nullptr ? rr_count->get<std::int64_t>() : 1;
    const Json pair{{"source", *source},
                    {"target", *target},
                    {"velocity", *velocity},
                    {"lo_vel", value_default(job, "lo_vel", 0)},
                    {"hi_vel", value_default(job, "hi_vel", 127)}};
    std::vector<std::size_t>& of_pair = layer.jobs_of_pair[pair_key(pair)];
    if (of_pair.empty()) layer.plan.pairs.push_back(pair);
    of_pair.push_back(i);
    legato_job[legato_take_key(direction, *source, *target, *velocity, rr)] = i;
  }
  std::vector<LegatoLayerPlan> legato;
  for (const auto& [key, layer] : layers) legato.push_back(layer.plan);

  // The same plan on another instrument is another run.
  Json identity = plan.is_object() ? plan : Json::object();
  identity["plugin_path"] = engine.plugin_path;
  ReusedTakes reused;
  try {
    out.record = std::make_unique<RunRecord>(fs::path(s.output_dir), plan_identity(identity), normal, s.add_release,
                                             reused, legato);
  } catch (const std::exception& e) {
    // Without a record the run records every take, as it always could.
    log_raw(std::string("[CREATE SAMPLES] no run record: ") + e.what(), LogStream::Err);
    return out;
  }
  for (const Json& region : reused.regions) {
    const auto job = normal_job.find(normal_take_key(value_default(region, "pitch_keycenter", nullptr),
                                                     value_default(region, "capture_velocity", nullptr),
                                                     value_default(region, "round_robin", nullptr)));
    if (job != normal_job.end()) out.kept[job->second].push_back(region);
  }
  // A held take before its release take, as a run makes them.
  for (auto& [job, regions] : out.kept)
    std::stable_partition(regions.begin(), regions.end(),
                          [](const Json& r) { return value_default(r, "trigger", nullptr) != "release"; });
  for (const ReusedTakes::Legato& layer : reused.legato)
    for (const Json& region : layer.regions) {
      const auto job = legato_job.find(legato_take_key(
          value_default(region, "legatoDirection", nullptr), value_default(region, "sourceNote", nullptr),
          value_default(region, "targetNote", nullptr), value_default(region, "capture_velocity", nullptr),
          value_default(region, "round_robin", nullptr)));
      if (job != legato_job.end()) out.kept[job->second].push_back(region);
    }
  return out;
}

// The frames [begin, end) of `audio`.
AudioBuffer<float> frames_of(const AudioBuffer<float>& audio, std::size_t begin, std::size_t end) {
  AudioBuffer<float> out(audio.channels(), end - begin);
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    const auto from = audio.channel(c);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end),
              out.channel(c).begin());
  }
  return out;
}

// Rate conversion, input gain and channel layout: the take before its
// edges are cut.
AudioBuffer<float> prepare_take(AudioBuffer<float> audio, const CaptureSettings& s) {
  if (s.resample && audio.frames() > 0) {
    AudioBuffer<double> wide(audio.channels(), audio.frames());
    std::copy(audio.data(), audio.data() + audio.channels() * audio.frames(), wide.data());
    AudioBuffer<double> conv = model::resample_channel_first(wide, s.engine_sr, s.sr);
    audio = AudioBuffer<float>(conv.channels(), conv.frames());
    std::transform(conv.data(), conv.data() + conv.channels() * conv.frames(), audio.data(),
                   [](double v) { return static_cast<float>(v); });
  }
  const std::size_t n = audio.channels() * audio.frames();
  if (s.input_gain_db != 0.0) {
    const float g = static_cast<float>(std::pow(10.0, s.input_gain_db / 20.0));
    for (std::size_t i = 0; i < n; ++i) audio.data()[i] *= g;
  }
  if (s.channel_mode == "Mono" && audio.channels() > 1) {
    AudioBuffer<float> mono(1, audio.frames());
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      double sum = 0.0;
      for (std::size_t c = 0; c < audio.channels(); ++c) sum += audio.at(c, f);
      mono.at(0, f) = static_cast<float>(sum / static_cast<double>(audio.channels()));
    }
    audio = std::move(mono);
  } else if (s.channel_mode == "Stereo" && audio.channels() == 1) {
    AudioBuffer<float> stereo(2, audio.frames());
    for (std::size_t c = 0; c < 2; ++c)
      std::copy(audio.channel(0).begin(), audio.channel(0).end(), stereo.channel(c).begin());
    audio = std::move(stereo);
  } else if ((s.channel_mode == "Auto" || s.channel_mode == "Stereo") && audio.channels() > 2) {
    AudioBuffer<float> two(2, audio.frames());
    for (std::size_t c = 0; c < 2; ++c)
      std::copy(audio.channel(c).begin(), audio.channel(c).end(), two.channel(c).begin());
    audio = std::move(two);
  }
  return audio;
}

TakeTrimRule capture_trim_rule(const CaptureSettings& s) {
  return {s.trim_silence, s.trim_threshold, static_cast<double>(s.sr), s.use_zero};
}

std::vector<double> capture_dc_offsets(const AudioBuffer<float>& take) {
  return take.frames() > 0 ? offsets_to_remove(take_dc_offset(take)) : std::vector<double>{};
}

void take_normal(TakeRecorder& rec, const Json& job, const CaptureSettings& s, RunState& st) {
  rec.silence_reset();
  const std::int64_t note = job_int(job, "note");
  const std::int64_t velocity = job_int(job, "velocity");
  const std::int64_t lo_key = job_int(job, "lo_key", note), hi_key = job_int(job, "hi_key", note);
  const std::int64_t lo_vel = job_int(job, "lo_vel", 0), hi_vel = job_int(job, "hi_vel", 127);
  const std::int64_t rr = job_int(job, "rr", 1), rr_count = job_int(job, "rr_count", 1);
  const Json* name = model::non_null_entry(job, "output_filename");
  if (name == nullptr) throw ValueError("the job has no output_filename");
  const std::string filename = value_text(*name);
  const bool replace = plan_flag(job, "replace_existing", false);
  if (note < 0 || note > 127 || velocity < 0 || velocity > 127)
    throw ValueError(fmt::format("note {} / velocity {} is outside 0..127", note, velocity));

  bool truncated = false;
  const auto record = [&] {
    rec.arm();
    rec.settle();
    rec.queue_take_note(MidiMessage::note_on(0, static_cast<int>(note), static_cast<int>(velocity)));
    rec.play(s.sustain_time, TakeRecorder::From::Note);
    rec.queue_take_note_off(MidiMessage::note_off(0, static_cast<int>(note), 0));
    // The take runs its length past its start, which is its note less the
    // instance's latency.
    if (s.add_release) rec.play(s.release_time, TakeRecorder::From::NoteOff, rec.latency_frames());
    else rec.play(s.sustain_time, TakeRecorder::From::Note, rec.latency_frames());
    rec.disarm();
    return rec.snapshot(truncated);
  };
  AudioBuffer<float> raw = rec.record_whole(job_label(job) + " v" + std::to_string(velocity), record, s.sustain_time,
                                            s.sustain_time + (s.add_release ? s.release_time : 0.0));
  // Cut into its held and release parts before their edges, as an offline
  // take is, and each part finished by the same rule.
  const AudioBuffer<float> take = prepare_take(std::move(raw), s);
  const std::vector<double> dc = capture_dc_offsets(take);
  const TakeTrimRule rule = capture_trim_rule(s);

  CaptureRegionSpec spec;
  spec.root = note;
  spec.lo_key = lo_key;
  spec.hi_key = hi_key;
  spec.lo_vel = lo_vel;
  spec.hi_vel = hi_vel;
  spec.capture_velocity = velocity;
  spec.rr = rr;
  spec.rr_count = rr_count;
  if (truncated) spec.extra = Json{{"truncated", true}};

  // The release take starts where the note-off reached the instrument (at
  // the written rate), as an offline take is split at its note-off; the
  // wall-clock wait is only the fallback.
  std::int64_t sustain_len = static_cast<std::int64_t>(s.sustain_time * s.sr);
  if (const std::int64_t heard = rec.note_off_offset(); heard >= 0) {
    const double at_rate = static_cast<double>(heard) * s.sr / std::max(s.engine_sr, 1);
    sustain_len = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround(at_rate)));
  }
  const auto frames = static_cast<std::int64_t>(take.frames());
  if (s.add_release && frames > sustain_len + 1) {
    const auto cut = static_cast<std::size_t>(std::min(frames - 1, sustain_len));
    const AudioBuffer<float> sustain = finish_take_part(take, 0, cut, dc, rule, false, true).audio;
    const AudioBuffer<float> release = finish_take_part(take, cut, take.frames(), dc, rule, true, true).audio;
    const AudioBuffer<float> sustain_recorded = frames_of(take, 0, cut);
    const AudioBuffer<float> release_recorded = frames_of(take, cut, take.frames());
    const auto names = reserve_sample_names(s.samples_abs, filename, {"", "_rel"}, replace);
    Json sustain_region;
    try {
      spec.recorded = &sustain_recorded;
      sustain_region = build_capture_region(sustain, names[0], spec, s, st.durable, st.on_take);
    } catch (...) {
      // A refused note takes its release take with it.
      discard_reserved_file(s.samples_abs / names[1]);
      throw;
    }
    st.regions.push_back(std::move(sustain_region));
    spec.layer_index = 3;
    spec.layer_name = "Note Off";
    spec.trigger = "release";
    spec.recorded = &release_recorded;
    st.regions.push_back(build_capture_region(release, names[1], spec, s, st.durable, st.on_take));
    return;
  }
  const AudioBuffer<float> whole = frames > 0 ? finish_take_part(take, 0, take.frames(), dc, rule, false, true).audio
                                              : take;
  const auto names = reserve_sample_names(s.samples_abs, filename, {""}, replace);
  spec.recorded = &take;
  st.regions.push_back(build_capture_region(whole, names[0], spec, s, st.durable, st.on_take));
}

void take_legato(TakeRecorder& rec, const Json& job, const CaptureSettings& s, RunState& st) {
  rec.silence_reset();
  const std::int64_t source = job_int(job, "source");
  const std::int64_t target = job_int(job, "target");
  const std::int64_t velocity = job_int(job, "velocity");
  const std::string direction = job_text(job, "direction", "up");
  const std::int64_t lo_vel = job_int(job, "lo_vel", 0), hi_vel = job_int(job, "hi_vel", 127);
  const std::int64_t rr = job_int(job, "rr", 1), rr_count = job_int(job, "rr_count", 1);
  const Json* name = model::non_null_entry(job, "output_filename");
  if (name == nullptr) throw ValueError("the job has no output_filename");
  for (std::int64_t v : {source, target, velocity, s.source_velocity})
    if (v < 0 || v > 127) throw ValueError(fmt::format("MIDI value {} is outside 0..127", v));

  bool truncated = false;
  const auto record = [&] {
    rec.arm();
    rec.settle();
    rec.queue(MidiMessage::note_on(0, static_cast<int>(source), static_cast<int>(s.source_velocity)));
    rec.play(s.pre_trigger_s, TakeRecorder::From::Now);
    rec.queue_take_note(MidiMessage::note_on(0, static_cast<int>(target), static_cast<int>(velocity)));
    // Every step counts from the target's note, so that the steps' rounding
    // does not add up.
    rec.play(s.overlap_s, TakeRecorder::From::Note);
    rec.queue(MidiMessage::note_off(0, static_cast<int>(source), 0));
    rec.play(s.overlap_s + s.sustain_time, TakeRecorder::From::Note);
    rec.queue(MidiMessage::note_off(0, static_cast<int>(target), 0));
    rec.play(s.overlap_s + s.sustain_time + (s.add_release ? s.release_time : 0.0), TakeRecorder::From::Note,
             rec.latency_frames());
    rec.disarm();
    return rec.snapshot(truncated);
  };
  // The target's note-off is not marked: the take's length shows a stall.
  AudioBuffer<float> raw = rec.record_whole(job_label(job) + " v" + std::to_string(velocity), record, 0.0,
                                            s.overlap_s + s.sustain_time + (s.add_release ? s.release_time : 0.0));
  const AudioBuffer<float> recorded = prepare_take(std::move(raw), s);
  AudioBuffer<float> take = recorded.frames() == 0
                                ? recorded
                                : finish_take_part(recorded, 0, recorded.frames(), capture_dc_offsets(recorded),
                                                   capture_trim_rule(s), false, true)
                                      .audio;

  const bool up = direction == "up";
  CaptureRegionSpec spec;
  spec.root = spec.lo_key = spec.hi_key = target;
  spec.lo_vel = lo_vel;
  spec.hi_vel = hi_vel;
  spec.capture_velocity = velocity;
  spec.layer_index = up ? 1 : 2;
  spec.layer_name = up ? "Legato Up" : "Legato Down";
  spec.rr = rr;
  spec.rr_count = rr_count;
  Json extra = Json::object();
  extra["type"] = "legato_" + direction;
  extra["legatoDirection"] = direction;
  extra["sourceNote"] = source;
  extra["targetNote"] = target;
  extra["sourceVelocity"] = s.source_velocity;
  extra["targetVelocity"] = velocity;
  extra["preTriggerTime"] = static_cast<std::int64_t>(strict_real(s.pre_trigger_ms));
  extra["overlapTime"] = static_cast<std::int64_t>(strict_real(s.overlap_ms));
  extra["recordLength"] = s.sustain_time;
  extra["tailLength"] = s.release_time;
  if (truncated) extra["truncated"] = true;
  spec.extra = std::move(extra);
  // A legato take never replaces a file: the next free tagged name is used.
  const auto names = reserve_sample_names(s.samples_abs, value_text(*name), {""}, false);
  spec.recorded = &recorded;
  st.regions.push_back(build_capture_region(take, names[0], spec, s, st.durable, st.on_take));
}

}  // namespace

// ---- Settings and take processing -----------------------------------------------

Json log_event(const std::string& message) {
  Json ev = LiveEngine::event("log");
  ev["message"] = message;
  return ev;
}

CaptureSettings read_capture_settings(const Json& plan, int engine_sr, int engine_blocksize) {
  CaptureSettings s;
  const Json* out = model::non_null_entry(plan, "output_dir");
  if (out == nullptr || !truthy(*out)) throw ValueError("Capture plan has no output_dir.");
  s.output_dir = value_text(*out);
  if (const Json* name = model::non_null_entry(plan, "project_name")) s.project_name = value_text(*name);
  try {
    check_project_name(s.project_name);
    if (s.project_name.empty()) throw ValueError("project_name is empty");
  } catch (const std::exception& e) {
    throw ValueError(std::string("Invalid project name: ") + e.what());
  }
  s.engine_sr = engine_sr;
  const Json* rate = model::non_null_entry(plan, "sample_rate");
  s.sr = rate ? static_cast<int>(strict_int(*rate)) : engine_sr;
  if (s.sr <= 0) throw ValueError(fmt::format("sample_rate {} is not a rate", s.sr));
  s.resample = s.sr != s.engine_sr;
  s.wav_subtype = wav_subtype_for_bit_depth(value_default(plan, "bit_depth", "24"));
  s.channel_mode = normalize_channel_mode(value_default(plan, "channels", "Auto"));
  s.sustain_time = plan_real(plan, "sustain_time", 1.0);
  s.release_time = plan_real(plan, "release_time", 0.5);
  s.add_release = plan_flag(plan, "add_release", false);
  s.trim_silence = plan_flag(plan, "trim_silence", false);
  s.trim_threshold = plan_real(plan, "trim_threshold", -60.0);
  s.use_zero = plan_flag(plan, "use_zero", false);
  s.input_gain_db = plan_real(plan, "input_gain_db", 0.0);
  for (double t : {s.sustain_time, s.release_time, s.trim_threshold, s.input_gain_db})
    if (!std::isfinite(t)) throw ValueError("Capture plan holds a value that is not a finite number.");
  // The waits come from the plan: a negative time waits nothing and an
  // absurd one is refused rather than holding the instance for days.
  s.sustain_time = std::max(0.0, s.sustain_time);
  s.release_time = std::max(0.0, s.release_time);
  if (s.sustain_time + s.release_time > 600.0) throw ValueError("Capture note longer than 10 minutes.");
  s.pre_trigger_ms = value_default(plan, "pre_trigger_ms", 80);
  s.overlap_ms = value_default(plan, "overlap_ms", 60);
  if (s.pre_trigger_ms.is_null()) s.pre_trigger_ms = 80;
  if (s.overlap_ms.is_null()) s.overlap_ms = 60;
  s.pre_trigger_s = std::max(0.0, strict_real(s.pre_trigger_ms) / 1000.0);
  s.overlap_s = std::max(0.001, strict_real(s.overlap_ms) / 1000.0);
  if (!std::isfinite(s.pre_trigger_s) || !std::isfinite(s.overlap_s) || s.pre_trigger_s > 60.0 || s.overlap_s > 60.0)
    throw ValueError("Capture plan's legato times are not usable.");
  s.source_velocity = model::non_null_entry(plan, "source_velocity") ? strict_int(plan["source_velocity"]) : 1;
  s.block_dur = static_cast<double>(std::max(engine_blocksize, 1)) / std::max(engine_sr, 1);
  s.expected_ch = s.channel_mode == "Mono" ? 1 : s.channel_mode == "Stereo" ? 2 : 0;
  s.samples_abs = fs::path(s.output_dir) / "Samples";
  return s;
}

AudioBuffer<float> finalize_take(AudioBuffer<float> audio, const CaptureSettings& s) {
  audio = prepare_take(std::move(audio), s);
  // A take without frames has no edges to cut.
  if (audio.frames() == 0) return audio;
  return finish_take_part(audio, 0, audio.frames(), capture_dc_offsets(audio), capture_trim_rule(s), false, true).audio;
}

Json build_capture_region(const AudioBuffer<float>& audio, const std::string& filename, const CaptureRegionSpec& spec,
                          const CaptureSettings& s, TakeSyncGroup* durable,
                          const std::function<void(const Json& region)>& on_complete) {
  const fs::path path = s.samples_abs / filename;
  try {
    // A sample that is no number fails the take, named, before anything is
    // written under its name; full-scale DC is written and named with it.
    const std::vector<std::string> take_warnings =
        check_take_audio(spec.recorded != nullptr ? *spec.recorded : audio, filename);
    if (spec.recorded != nullptr) (void)check_take_audio(audio, filename);
    auto [frames_first, channels] = model::prepare_audio_for_wav_write(audio, s.expected_ch);
    // The record is made before the file, so that whoever hears of the
    // complete file hears of it before the file can take its name.
    const auto note_off = static_cast<std::int64_t>(std::max<std::size_t>(audio.frames(), 1) - 1);
    const Json env = analyze_adsr_envelope(audio, static_cast<double>(s.sr), note_off);
    double peak = 0.0;
    for (std::size_t i = 0; i < audio.channels() * audio.frames(); ++i)
      peak = std::max(peak, static_cast<double>(std::fabs(audio.data()[i])));

    CaptureRegionFields f;
    f.sample = (fs::path("Samples") / filename).string();
    f.absolute_path = path.string();
    f.file_name = filename;
    f.root = spec.root;
    f.lo_key = spec.lo_key;
    f.hi_key = spec.hi_key;
    f.lo_vel = spec.lo_vel;
    f.hi_vel = spec.hi_vel;
    f.capture_velocity = spec.capture_velocity;
    f.rr = spec.rr;
    f.rr_count = spec.rr_count;
    f.layer_index = spec.layer_index;
    f.layer_name = spec.layer_name;
    f.trigger = spec.trigger;
    f.peak_db = round_db(peak);
    f.clipping = peak >= 1.0;
    f.envelope = env;
    f.channels = channels;
    f.sample_rate = s.sr;
    f.capture_mode = "realtime";
    f.extra = spec.extra;
    Json region = capture_region_record(f);
    note_take_warnings(region, take_warnings);
    std::function<void()> complete;
    if (on_complete) complete = [&on_complete, &region] { on_complete(region); };
    write_and_verify_wav(path, frames_first, static_cast<double>(s.sr), s.wav_subtype, Json(spec.root), nullptr,
                         nullptr, "loop_off", durable, complete);
    return region;
  } catch (...) {
    discard_reserved_file(path);
    throw;
  }
}

std::string capture_sfz_text(const std::string& project_name, std::vector<Json> regions) {
  sort_regions_for_sfz(regions);
  std::string text = "// SFZ Instrument: " + project_name + " (real-time capture)\n<group>\n  ampeg_release=0.1\n\n";
  bool legato = false;
  for (const Json& r : regions) legato = legato || legato_instrument_trigger(r) == std::optional<std::string>("legato");
  for (const Json& r : regions) text += instrument_region_line(r, legato) + "\n";
  return text;
}

std::string write_capture_project_files(const CaptureSettings& s, const std::vector<Json>& regions,
                                        const std::function<void(const std::string&)>& on_failure) {
  // Both files go through temporaries synced together and renamed (one
  // journal commit for both).
  const fs::path sidecar_path = fs::path(s.output_dir) / "autosampler.json";
  const fs::path sfz_path = fs::path(s.output_dir) / (s.project_name + ".sfz");
  AtomicBatch project_files;
  const auto failed = [&on_failure](const std::string& what, const std::exception& e) {
    if (on_failure) on_failure(e.what());
    return RuntimeError("Could not write " + what + ": " + e.what());
  };
  for (const auto& [path, text] : {std::pair{sidecar_path, sidecar_text(s, regions)},
                                   std::pair{sfz_path, capture_sfz_text(s.project_name, regions)}}) {
    try {
      project_files.write(path, text);
    } catch (const std::exception& e) {
      throw failed(path.string(), e);
    }
  }
  try {
    project_files.commit();
  } catch (const std::exception& e) {
    // The error names the file whose sync or rename failed.
    throw failed("the project files", e);
  }
  return sfz_path.string();
}

// ---- The capture run ----------------------------------------------------------------

void run_capture(LiveEngine& engine, const Json& plan) {
  // However the run ends, the tap is off afterwards.
  struct TapOff {
    LiveEngine& e;
    ~TapOff() { e.capture.set_active(false); }
  } tap_off{engine};
  try {
    const int engine_sr = engine.stats_sample_rate.load() > 0 ? engine.stats_sample_rate.load() : engine.sample_rate();
    const int engine_bs = engine.stats_blocksize.load() > 0 ? engine.stats_blocksize.load() : engine.blocksize();
    const CaptureSettings s = read_capture_settings(plan, engine_sr, engine_bs);
    if (s.resample) engine.emit(log_event(fmt::format("Resampling capture {} Hz -> {} Hz", s.engine_sr, s.sr)));
    const Json* jobs_value = model::non_null_entry(plan, "jobs");
    if (jobs_value != nullptr && !jobs_value->is_array()) throw TypeError("Capture plan's jobs is not a list.");
    const Json jobs = jobs_value ? *jobs_value : Json::array();
    fs::create_directories(s.samples_abs);
    // Claims and part files that a killed run left here go first; a stopped
    // worker's own are swept by its clean stop.
    register_run_output(s.output_dir);
    (void)sweep_output_debris(s.output_dir);

    // A stopped run of this plan left its record: its whole takes are kept
    // under their names and only the others are recorded.
    TakenOver taken_over = take_over_stopped_run(engine, plan, jobs, s);
    if (!taken_over.kept.empty()) {
      const std::size_t kept = taken_over.kept.size();
      const std::string line = kept == 1 ? std::string("1 take of an earlier run kept")
                                         : fmt::format("{} takes of an earlier run kept", kept);
      log_raw("[CREATE SAMPLES] " + line, LogStream::Err);
      engine.emit(log_event(line));
    }

    TakeRecorder rec(engine, s);
    RunState st;
    TakeSyncGroup durable;
    st.durable = &durable;
    if (RunRecord* record = taken_over.record.get())
      st.on_take = [record](const Json& region) { record->take_written(region); };
    // Whether the run went through its plan (or was cancelled): a worker
    // that stops leaves it short, to be resumed.
    bool stopped_short = false;
    bool played_unheard = false;
    const std::size_t total = jobs.size();
    for (std::size_t i = 0; i < total; ++i) {
      if (!engine.running.is_set()) {
        stopped_short = true;
        break;
      }
      if (engine.cancel_render.is_set()) {
        st.cancelled = true;
        engine.emit(log_event(fmt::format("[CREATE SAMPLES] cancelled after {} of {} job(s)", i, total)));
        break;
      }
      const Json& job = jobs[i];
      const std::size_t before = st.regions.size();
      const std::string label = job_label(job);
      std::optional<std::string> failure;
      try {
        if (!job.is_object()) throw TypeError("the job is not a record");
        const bool legato = job_text(job, "kind", "normal") == "legato";
        if (const auto kept = taken_over.kept.find(i); kept != taken_over.kept.end()) {
          st.regions.insert(st.regions.end(), kept->second.begin(), kept->second.end());
        } else {
          if (!played_unheard) {
            played_unheard = true;
            const std::int64_t first = job_int(job, legato ? "source" : "note");
            if (first >= 0 && first <= 127) rec.play_first_note_unheard(first);
          }
          if (legato) take_legato(rec, job, s, st);
          else take_normal(rec, job, s, st);
        }
      } catch (const AudioOutputLost& e) {
        rec.disarm();
        log_raw("[CREATE SAMPLES] the audio output stopped during " + label, LogStream::Err);
        failure = e.what();
        st.output_lost = true;
        st.failed_jobs.push_back(failed_job(job, label, e.what()));
        // The host has no stream any more: its status says so, as a start
        // without an audio server does.
        Json lost = LiveEngine::event("error");
        lost["error"] = AUDIO_STREAM_LOST;
        engine.emit(lost);
      } catch (const std::exception& e) {
        rec.disarm();
        log_raw("[CREATE SAMPLES] job failed: " + label + "\n" + failure_report(e), LogStream::Err);
        failure = e.what();
        st.failed_jobs.push_back(failed_job(job, label, e.what()));
        engine.emit(log_event("[CREATE SAMPLES] job FAILED: " + label + " \u2014 " + e.what()));
      }
      Json progress = LiveEngine::event("capture_progress");
      progress["current"] = i + 1;
      progress["total"] = total;
      progress["note_name"] = label;
      progress["velocity"] = progress_velocity(job);
      bool clipped = false;
      double peak_db = -90.0;
      for (std::size_t r = before; r < st.regions.size(); ++r) {
        clipped = clipped || truthy(find_key(st.regions[r], "clipped"));
        const Json* p = find_key(st.regions[r], "peak_db");
        peak_db = std::max(peak_db, p != nullptr && p->is_number() ? p->get<double>() : -90.0);
        if (truthy(find_key(st.regions[r], "truncated")))
          engine.emit(log_event("[CREATE SAMPLES] " + label +
                                ": capture exceeded the 10-minute safety limit and was truncated."));
      }
      progress["clipped"] = clipped;
      if (st.regions.size() > before) progress["peak_db"] = peak_db;
      // A take that failed says so where the run's progress is read.
      if (failure) progress["error"] = *failure;
      // Each take's record goes to the backend as it is made, so that a run
      // whose worker dies still gets the instrument of its finished takes.
      for (std::size_t r = before; r < st.regions.size(); ++r) {
        Json taken = LiveEngine::event("capture_take");
        taken["region"] = st.regions[r];
        engine.emit(taken);
      }
      engine.emit(progress);
      // No later take can be recorded: each is failed with the reason, and
      // the run ends short, so that the same request sent again keeps what
      // was finished.
      if (st.output_lost) {
        for (std::size_t rest = i + 1; rest < total; ++rest)
          st.failed_jobs.push_back(failed_job(jobs[rest], job_label(jobs[rest]), AUDIO_OUTPUT_LOST));
        stopped_short = true;
        break;
      }
    }

    rec.silence_reset();
    // The run went through its plan: a rerun into its folder is a new run,
    // whether or not its project files can be written (as on the offline
    // roads).
    if (!stopped_short && taken_over.record) taken_over.record->finished();
    // Every take is on disk under its name before the instrument names it.
    drop_lost_takes(durable.finish(), st.regions, st.failed_jobs);
    (void)drop_takes_not_on_disk(st.regions, st.failed_jobs);
    if (!st.failed_jobs.empty()) {
      log_raw(fmt::format("[CREATE SAMPLES] batch finished with {} failed job(s): {}", st.failed_jobs.size(),
                          failure_summary(st.failed_jobs)),
              LogStream::Err);
      // Checked before the project files: a run that made nothing must not
      // replace the instrument (or a shared sidecar) already in the folder.
      if (st.regions.empty())
        throw RuntimeError(fmt::format("All {} capture job(s) failed. First error: {}", st.failed_jobs.size(),
                                       value_text(st.failed_jobs.front()["error"])));
    }
    // A run that wrote no take (cancelled before its first, or given no
    // jobs) leaves every file of the folder as it was.
    Json sfz_path = nullptr;
    if (!st.regions.empty()) {
      // A failure ends the run with an error instead of a completion that
      // claims success.
      sfz_path = write_capture_project_files(s, st.regions, [&engine](const std::string& error) {
        engine.emit(log_event("Failed to write project files: " + error));
      });
    }
    Json done = LiveEngine::event("capture_complete");
    done["sfz_path"] = sfz_path;
    done["regions"] = Json(st.regions);
    done["samples"] = Json(st.regions);
    done["layers"] = Json(LAYERS);
    done["success"] = true;
    done["cancelled"] = st.cancelled;
    done["partial"] = st.cancelled || !st.failed_jobs.empty();
    done["failed_jobs"] = Json(st.failed_jobs);
    // What a take's file holds that it should not (full-scale DC) is named
    // with the run as well as with its take.
    std::vector<std::string> warnings;
    if (st.output_lost) warnings.emplace_back(AUDIO_OUTPUT_LOST);
    collect_take_warnings(st.regions, warnings);
    done["warnings"] = Json(warnings);
    engine.job_reported_end.set();
    engine.emit(done);
  } catch (const std::exception& e) {
    engine.capture.set_active(false);
    Json ev = LiveEngine::event("capture_error");
    const std::string what = e.what();
    // Our own refusals read as sentences; other failures name their kind.
    const bool plain = what.rfind("Invalid project name: ", 0) == 0 || what.rfind("All ", 0) == 0 ||
                       what.rfind("Could not write ", 0) == 0 || what.rfind("Capture ", 0) == 0;
    ev["error"] = plain ? what : failure_summary_line(e);
    engine.job_reported_end.set();
    engine.emit(ev);
    log_raw("[CREATE SAMPLES] capture failed\n" + failure_report(e), LogStream::Err);
  }
}

}  // namespace qm::sampling
