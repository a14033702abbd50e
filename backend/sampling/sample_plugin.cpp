/*
 * Renders a batch of notes through a plugin on the calling thread and turns each take into WAV
 * files, region records and, on request, an SFZ instrument with a JSON sidecar. sample_plugin
 * checks the parameters and fills one Run; run_job then takes each job through render_job, which
 * makes the audio, and process_take, which splits it and queues measuring and writing on a
 * WriterPool. Results come back through run.pending_writes, collected oldest first by the
 * rendering thread, so the region and failure lists need no lock. A failed render or write is
 * recorded and the batch goes on; the run throws for them when no region is left.
 */
#include "sampling/sample_plugin.hpp"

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
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "common/turns.hpp"
#include "sampling/envelope.hpp"
#include "sampling/name_reservation.hpp"
#include "sampling/sampling_jobs.hpp"
#include "sampling/sampling_prims_values.hpp"
#include "sampling/sfz_text.hpp"
#include "sampling/take_edges.hpp"
#include "sampling/trim_silence.hpp"
#include "sampling/wav_write.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Linear amplitude, 10^(-65/20). TailEnd compares block peaks with it, and the drains in
// render_job pass the same level as -65.0.
constexpr double SILENCE_AMP = 0.0005623413251903491;  // -65 dBFS
// In sample units, where full scale is 1.0. A take whose channels all stay within it is written
// without any subtraction.
constexpr double DC_REMOVAL_THRESHOLD = 1e-05;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Cuts toward zero, so 0.0019 s gives 1 ms.
std::int64_t ms_of(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

void err_line(const std::string& line) { log_raw(line, LogStream::Err); }

std::string true_false(bool b) { return b ? "True" : "False"; }

// Gives a reference into `job`, so the job must outlive its use. A missing key throws KeyError
// instead of yielding null.
const Json& job_value(const Json& job, std::string_view key) {
  const Json* v = find_key(job, key);
  if (!v) throw KeyError(qm::quoted(key));
  return *v;
}

// Uses the dynamic type behind the reference, so a derived error shows its own name. The demangled
// text is allocated with malloc, hence std::free as the deleter; if demangling fails, the raw name
// is used.
std::string error_type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

// C++ keeps no call stack in its errors: the "traceback" is the error's type and message.
std::string traceback_text(const std::exception& e) { return "  " + error_type_name(e) + ": " + e.what(); }

// The frames [begin, end) of `audio` in new memory, written once: never
// cleared before the copy fills it.
AudioBuffer<float> frame_slice(const AudioBuffer<float>& audio, std::size_t begin, std::size_t end) {
  // Samples lie channel after channel: two channels of [100, 300) give 400 floats, the second
  // channel starting at 200. Needs begin <= end <= audio.frames(), which the callers ensure.
  std::vector<float> out;
  out.reserve(audio.channels() * (end - begin));
  for (std::size_t c = 0; c < audio.channels(); ++c) {
    auto src = audio.channel(c);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(begin), src.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return AudioBuffer<float>::adopt(audio.channels(), end - begin, std::move(out));
}

// Subtracting unsigned counts would wrap if n were above the frame count, so callers compare with
// frames() first.
AudioBuffer<float> drop_head(const AudioBuffer<float>& audio, std::size_t n) {
  return frame_slice(audio, n, audio.frames());
}

MidiMessage midi(const Json& record) { return MidiMessage::from_record(record); }

Json note_record(const char* type, std::int64_t channel, std::int64_t note, std::int64_t velocity, double time) {
  return Json{{"type", type}, {"channel", channel}, {"note", note}, {"velocity", velocity}, {"time", time}};
}

std::string records_text(const std::vector<MidiMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m.to_record());
  return value_text(list);
}

// Used for the times a run cannot do without: null gets no default here and is refused like any
// other value that is not a number.
double required_seconds(const Json& value, const char* name) {
  double v = 0.0;
  try {
    // The parser's own error does not know which parameter it read, so it is replaced by one that
    // names it.
    v = strict_real(value);
  } catch (const Error&) {
    throw ValueError(std::string(name) + " must be a number of seconds, got " + value_repr(value));
  }
  if (!std::isfinite(v) || v < 0.0)
    throw ValueError(std::string(name) + " must be a finite number of seconds of at least 0, got " + value_repr(value));
  return v;
}

// Only null selects the fallback. A NaN or infinity falls out of the try block and meets the same
// throw as a value of the wrong type.
double optional_number(const Json& value, double fallback, const char* name) {
  if (value.is_null()) return fallback;
  try {
    const double v = strict_real(value);
    if (std::isfinite(v)) return v;
  } catch (const Error&) {
  }
  throw ValueError(std::string(name) + " must be a finite number, got " + value_repr(value));
}

// Null means the setting was not given, which render_job takes as a message not to send; another
// type still throws.
std::optional<int> optional_midi_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return static_cast<int>(strict_int(value));
}

// One estimator for the run's takes, whichever thread estimates: its window
// is made once per take length.
struct SharedDcEstimator {
  // Guards the estimator, which keeps its window between calls and so cannot be used by two
  // threads at once.
  std::mutex mutex;
  DcOffsetEstimator estimator;
  // The per-channel offsets of `audio` when any is worth removing, else none.
  std::vector<double> offsets_to_remove(const AudioBuffer<float>& audio) {
    std::vector<double> dc;
    {
      // Held for the estimate alone; the threshold test below works on a local vector.
      std::lock_guard lock(mutex);
      dc = estimator(audio);
    }
    // It is all or nothing per take: {0.00002, 0.000001} is kept whole because one channel passes
    // the limit, while {0.000005, 0.000002} becomes empty, which slice_less_offsets reads as
    // nothing to subtract.
    if (std::none_of(dc.begin(), dc.end(), [](double d) { return std::fabs(d) > DC_REMOVAL_THRESHOLD; })) dc.clear();
    return dc;
  }
};

// A rendered take its writers share: each cuts its own part, and the first
// to need it estimates the take's offset.
struct SharedTake {
  // Read by several writer tasks without a lock, so it must not change once the first of them is
  // queued.
  AudioBuffer<float> audio;
  std::shared_ptr<SharedDcEstimator> estimator;
  // If the estimate throws, the flag stays unset and the next part to ask tries again. Threads
  // arriving during an estimate wait for it, after which `dc` is only read.
  std::once_flag dc_once;
  std::vector<double> dc;
  const std::vector<double>& offsets() {
    std::call_once(dc_once, [this] { dc = estimator->offsets_to_remove(audio); });
    return dc;
  }
};

// Everything one run fixes at set-up and every job reads.
struct Run {
  // Keeps a reference, so the parameters must outlive the run; sample_plugin holds both as locals.
  explicit Run(SamplePluginParams& params) : p(params) {}
  SamplePluginParams& p;
  // Not owned: it points at the caller's plugin or at the one sample_plugin loaded for this run.
  RenderTarget* plugin = nullptr;
  std::int64_t sample_rate = 44100;
  double sr = 44100.0;
  double sustain_time = 0.0;
  double release_time = 0.0;
  double trim_threshold = -60.0;
  double input_gain_db = 0.0;
  std::string channel_mode = "Auto";
  bool debug_audio = false;
  fs::path samples_dir;
  std::vector<Json> jobs;
  std::vector<int> hold_notes;
  int hold_vel = 100;
  int ch = 0;
  double pre_roll_s = 0.2;
  AmbienceSource* ambience = nullptr;
  TakeRunContext ctx;
  // The keys are created with numbers up front because add_seconds reads the old value before
  // adding to it.
  Json prof = Json{{"render_time", 0.0}, {"write_time", 0.0}, {"audio_seconds", 0.0}, {"samples_written", 0}};
  std::vector<Json> sample_info_list;
  std::vector<Json> failed_jobs;
  // Before the writes: a pending write's task holds its take's claim.
  ClaimTurns claim_turns;
  // Members are destroyed in reverse order, so the queued writes go before claim_turns, which
  // their claims refer to.
  PendingWrites pending_writes;
  // Also the number given to the next take's writes. Jobs that fail before the hand-over do not
  // count, so it can lag behind the job index.
  std::size_t takes_handed_over = 0;
  // Shared with the writer threads, which estimate most takes' offsets.
  std::shared_ptr<SharedDcEstimator> dc_estimator = std::make_shared<SharedDcEstimator>();
  std::function<void(const std::string&)> perf_log;
  // Seconds the takes spent between their render and their file write, on
  // this thread and the writers' (the name claims and the writes not counted).
  double process_time = 0.0;
};

// The key must already hold a number: indexing a missing key would insert null, and reading that
// as a double throws.
void add_seconds(Json& prof, const char* key, double seconds) { prof[key] = prof[key].get<double>() + seconds; }

void record_write_failure(Run& run, const std::string& label, const std::exception& e, bool perf) {
  err_line("[SAMPLING WRITE ERROR] " + label + " failed: " + e.what());
  err_line(traceback_text(e));
  // A queued write carries its label but not its note and velocity, so these two are null, unlike
  // the entry run_job makes for a failed render.
  run.failed_jobs.push_back(Json{{"note", nullptr}, {"velocity", nullptr}, {"label", label}, {"error", e.what()}});
  if (perf) run.perf_log("job failed note=" + label + " error=" + e.what());
}

void collect_oldest_write(Run& run, bool perf_on_failure) {
  // Copied before the drain, because the error handler still needs it after the entry has left the
  // queue. Callers loop until the queue is empty, so the drain must remove the entry even when it
  // throws.
  const std::string label = run.pending_writes.front().label_name;
  try {
    run.process_time += drain_one_pending_write(run.pending_writes, run.prof, run.perf_log, run.sample_info_list);
  } catch (const std::exception& e) {
    record_write_failure(run, label, e, perf_on_failure);
  }
}

// Frames of `seconds` as a render makes them; none where render would refuse.
std::optional<std::size_t> segment_frames(double seconds, double sr) {
  // Asks the renderer's own rounding for the count instead of multiplying here, since the rows
  // must have exactly the length that the render fills.
  RenderOptions o;
  o.duration = seconds;
  o.sample_rate = sr;
  return plughost::render_frames(o);
}

// A take's rows, rendered piece after piece where they stay: every row keeps
// room for the pieces still to come, so the take is never joined from its
// pieces afterwards. A target that does not render into rows hands each
// piece back, and it is copied in as the join would have.
class TakeRows {
 public:
  // `room` counts frames per channel in one flat block, so row c starts at c * room: with two
  // channels and a room of 1000, the second row starts at sample 1000.
  TakeRows(int channels, std::size_t room)
      : channels_(static_cast<std::size_t>(channels)), room_(room), samples_(channels_ * room_) {}

  // Renders the next piece onto the end of every row, as
  // rendered_audio_to_channel_first(render_plugin_safely(...)) renders it.
  void render(RenderTarget& plugin, const std::vector<MidiMessage>& messages, double duration, double sr,
              int num_channels, const std::string& context, bool log_shape = false) {
    // Empty when the renderer would refuse this duration or rate; the call then takes the path
    // without rows, where the renderer itself reports the problem.
    const std::optional<std::size_t> frames = segment_frames(duration, sr);
    std::optional<RenderResult> result;
    // Rendering in place needs a known length, one row per rendered channel and no earlier piece
    // of a different channel count. Otherwise the piece is rendered on its own and goes through
    // append.
    if (frames && static_cast<std::size_t>(num_channels) == channels_ && !odd_channels_) {
      // Must come before the row pointers are taken, because growing moves the samples to new
      // memory and would leave them dangling.
      make_room(*frames);
      std::vector<float*> rows;
      for (std::size_t c = 0; c < channels_; ++c) rows.push_back(samples_.data() + c * room_ + end_);
      result = render_plugin_safely_into(plugin, messages, duration, sr, num_channels, rows.data(), *frames, context,
                                         log_shape);
      // No result means the target wrote straight into the rows, so moving end_ is all that is
      // left to do. A returned result leaves end_ alone and is copied in by append below.
      if (!result) {
        odd_.reset();
        last_ = end_;
        end_ += *frames;
        ++pieces_;
        return;
      }
    } else {
      result = render_plugin_safely(plugin, messages, duration, sr, num_channels, false);
    }
    append(rendered_audio_to_channel_first(std::move(*result), num_channels, context, log_shape));
  }

  // The peak of the last piece rendered.
  double last_peak() const {
    // While odd_ is set, the last piece is not in the rows and last_ still marks an older one.
    if (odd_) return take_peak_amp(*odd_);
    double peak = 0.0;
    for (std::size_t c = 0; c < channels_; ++c)
      peak = std::max(peak, take_peak_amp(std::span<const float>(samples_.data() + c * room_ + last_, end_ - last_)));
    return peak;
  }

  std::size_t last_frames() const { return odd_ ? odd_->frames() : end_ - last_; }
  std::size_t frames() const { return end_ - head_; }
  // Moves the start mark without copying; the skipped frames go away at the next growth or in
  // finish. The count is clamped, so asking for too much leaves an empty take.
  void drop_head(std::size_t n) { head_ += std::min(n, frames()); }

  // The take, its rows moved together where the room was not all used.
  AudioBuffer<float> finish() && {
    // The mismatch is raised here and not when the piece arrives, so the note-off and tail have
    // reached the plugin before the job fails.
    if (odd_channels_)
      throw ValueError("cannot join audio of " + std::to_string(channels_) + " and " + std::to_string(*odd_channels_) +
                       " channels");
    const std::size_t frames = end_ - head_;
    // Packs the rows front to back. With a room of 1000, head_ 100 and end_ 700, each row has 600
    // frames and the second moves from 1100 to 600. Source and target overlap there, which is why
    // memmove is needed; going upward never overwrites a row that has yet to move.
    if (head_ != 0 || frames != room_)
      for (std::size_t c = 0; c < channels_; ++c)
        std::memmove(samples_.data() + c * frames, samples_.data() + c * room_ + head_, frames * sizeof(float));
    // Shrinks to the exact size that adopt is told, after the rows are packed, because it cuts
    // from the end of the block.
    samples_.resize(channels_ * frames);
    return AudioBuffer<float>::adopt(channels_, frames, std::move(samples_));
  }

 private:
  void append(AudioBuffer<float> piece) {
    // The first piece's channels are the take's; a later piece of other
    // channels fails the take once every piece is rendered.
    if (pieces_ == 0 && piece.channels() != channels_) {
      // Nothing is stored yet, so the block can be laid out anew for the real channel count, with
      // the same room per row.
      channels_ = piece.channels();
      samples_.assign(channels_ * room_, 0.0f);
    }
    ++pieces_;
    odd_.reset();
    // After one mismatch, later pieces land here too, even if their channels fit again. The take
    // can no longer be joined, but last_peak and last_frames must keep working so that the tail
    // loop can end.
    if (piece.channels() != channels_ || odd_channels_) {
      // Keeps the first differing count for the error text in finish; later ones do not replace
      // it.
      if (!odd_channels_ && piece.channels() != channels_) odd_channels_ = piece.channels();
      odd_ = std::move(piece);
      return;
    }
    make_room(piece.frames());
    for (std::size_t c = 0; c < channels_; ++c)
      std::copy(piece.channel(c).begin(), piece.channel(c).end(),
                samples_.begin() + static_cast<std::ptrdiff_t>(c * room_ + end_));
    last_ = end_;
    end_ += piece.frames();
  }

  void make_room(std::size_t frames) {
    if (end_ + frames <= room_) return;
    const std::size_t kept = end_ - head_;
    // Doubling keeps a long tail from copying the take at each block. With a room of 48000 full,
    // 4800 frames dropped from the head and 4800 more to add, 43200 are kept, 48000 are needed and
    // the new room is 96000.
    const std::size_t room = std::max(kept + frames, 2 * room_);
    std::vector<float> grown(channels_ * room);
    for (std::size_t c = 0; c < channels_; ++c)
      std::copy_n(samples_.data() + c * room_ + head_, kept, grown.data() + c * room);
    samples_ = std::move(grown);
    room_ = room;
    // Positions now count from the start of the new rows, where the dropped head no longer exists.
    // last_ is left as it was: callers set it, or odd_, once the new piece is in.
    end_ = kept;
    head_ = 0;
  }

  // Declared before samples_, whose initial size is computed from this and room_; members are
  // initialised in declaration order.
  std::size_t channels_;
  std::size_t room_;
  std::vector<float> samples_;
  // The take is [head_, end_) of each row, and the last piece stored is [last_, end_).
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::size_t last_ = 0;
  std::size_t pieces_ = 0;
  // A piece whose channels are not the take's, kept for its peak.
  std::optional<AudioBuffer<float>> odd_;
  std::optional<std::size_t> odd_channels_;
};

// Frames of `seconds` as a render makes them (0 where render would refuse).
std::size_t render_frames_of(double seconds, double sr) { return segment_frames(seconds, sr).value_or(0); }

struct JobState {
  // Files reserved on the rendering thread that no writer task owns yet. run_job discards them if
  // the job throws; a path leaves the list once its task is queued or its file is written.
  std::vector<fs::path> unqueued_claims;
};

// The render of one job: the take and its ambience, channel-first.
struct Take {
  AudioBuffer<float> audio;
  std::optional<AudioBuffer<float>> ambience;
  // Frames cut from the front for plugin latency. process_take needs it to find the note-off again
  // in the shortened take.
  std::int64_t pdc_trimmed = 0;
};

// The plugin carries its sound and state from one render call to the next, so the order here is
// what the instrument hears: quiet the last note, set the articulation, play, release, then free
// the held notes. Renders cast to void advance the plugin without being recorded. Errors go up to
// run_job, which cleans up.
Take render_job(Run& run, std::size_t index, std::int64_t note, int velocity, const std::string& label_name,
                int num_channels, Clock::time_point& render_start) {
  RenderTarget& plugin = *run.plugin;
  const SamplePluginParams& p = run.p;
  const double sr = run.sr;

  // The first job has no earlier note to silence, so it skips the controllers and the reset and
  // just drains whatever the plugin puts out after loading.
  if (index > 0) {
    if (run.debug_audio) err_line("[MIDI] Before " + label_name + ": CC120 All Sound Off, CC123 All Notes Off");
    (void)render_plugin_safely(plugin,
                               {MidiMessage::control_change(0, 120, 0, 0.0), MidiMessage::control_change(0, 123, 0, 0.0)},
                               0.03, sr, num_channels, false);
    // Without a reset, the two controllers above and the drain below are all that keeps the
    // previous note out of this take.
    if (p.preserve_plugin_state) {
      if (run.debug_audio) err_line("[STATE PRESERVE] Skipping plugin.reset() before " + label_name);
    } else {
      // A reset that fails does not fail the job; the drain below still has to bring the plugin to
      // silence.
      try {
        reset_instance(plugin);
      } catch (const std::exception&) {
      }
      (void)render_plugin_safely(plugin, {}, 0.05, sr, num_channels, true);
    }
    const double drained = drain_plugin_until_silent(plugin, sr, num_channels, -65.0, 2.0);
    // A notice only: the job goes on whether or not the plugin took this long.
    if (drained >= 1.0)
      err_line(fmt::format("[INTER-NOTE DRAIN] note {}: {:.2f}s to silence \u2014 plugin has long tail", note, drained));
  } else {
    if (run.debug_audio) err_line("[MIDI] Before " + label_name + ": no reset; draining warmup only");
    (void)drain_plugin_until_silent(plugin, sr, num_channels, -65.0, 0.5);
  }

  // Articulation pre-roll.
  std::vector<MidiMessage> articulation;
  const auto keyswitch = optional_midi_value(p.keyswitch_note);
  if (keyswitch) articulation.push_back(midi(note_record("note_on", run.ch, *keyswitch, run.hold_vel, 0.0)));
  const auto cc = optional_midi_value(p.articulation_cc);
  const auto cc_value = optional_midi_value(p.articulation_cc_value);
  // A controller number without a value, or the other way round, sends nothing.
  if (cc && cc_value)
    articulation.push_back(midi(Json{{"type", "control_change"}, {"channel", run.ch}, {"control", *cc}, {"value", *cc_value}, {"time", 0.0}}));
  const auto program = optional_midi_value(p.articulation_program);
  if (program) articulation.push_back(midi(Json{{"type", "program_change"}, {"channel", run.ch}, {"program", *program}, {"time", 0.0}}));
  double preroll_time = 0.0;
  // With nothing to set up, the pre-roll is skipped and its logged time stays 0.
  if (!articulation.empty()) {
    if (run.debug_audio)
      err_line("[MIDI ART] Sending setup: " + records_text(articulation) + " and waiting pre-roll " +
               float_text(run.pre_roll_s) + "s");
    const auto t0 = Clock::now();
    (void)render_plugin_safely(plugin, articulation, run.pre_roll_s, sr, num_channels, false);
    // The keyswitch is let go before the note starts. Notes that must stay down during the take
    // belong in hold_notes.
    if (keyswitch)
      (void)render_plugin_safely(plugin, {midi(note_record("note_off", run.ch, *keyswitch, 0, 0.0))}, 0.05, sr,
                                 num_channels, false);
    preroll_time = seconds_since(t0);
  }
  run.perf_log("keyswitch/cc/preroll ms " + std::to_string(ms_of(preroll_time)) + " note=" + label_name);

  // Held notes start at time 0 and the sampled note this much later, so the instrument has
  // registered them. The lead is rendered too and cut off afterwards: 0.2 s at 44100 Hz is 8820
  // frames.
  const double hold_lead_s = run.hold_notes.empty() ? 0.0 : run.pre_roll_s;
  std::vector<MidiMessage> note_list;
  for (int h : run.hold_notes) note_list.push_back(midi(note_record("note_on", run.ch, h, run.hold_vel, 0.0)));
  // The sampled note plays on channel 0, while held notes and articulation use run.ch; its
  // note-off below must use the same channel and note.
  note_list.push_back(midi(note_record("note_on", 0, note, velocity, hold_lead_s)));
  if (run.debug_audio) {
    Json holds = Json::array();
    for (int h : run.hold_notes) holds.push_back(h);
    err_line("[MIDI] " + label_name + ": NOTE_ON note=" + std::to_string(note) + " velocity=" + std::to_string(velocity) +
             " time=" + float_text(hold_lead_s) + " holds=" + value_text(holds));
  }

  // Room for the sustain and the tail most takes have: the blocks up to the
  // release time and the silent one after them, two at least (within 16). A
  // longer tail makes more room as it goes.
  const double longest_tail = max_tail_time(p.max_tail_seconds, run.release_time);
  // Stays 0 without a release, since the note-off render is then not part of the take. It is an
  // estimate for memory and never limits the tail.
  std::size_t tail_room = 0;
  if (p.add_release && !p.auto_tail_detect) {
    tail_room = render_frames_of(run.release_time, sr);
  } else if (p.add_release) {
    // Counts a block for each start before the release time. A release of 3.5 blocks with a longer
    // limit gives 4; a very short release still gives 2 if the limit is beyond one block.
    std::size_t blocks = 1;
    for (double e = TAIL_BLOCK_S; e < longest_tail && (blocks < 2 || e < run.release_time) && blocks < 16;
         e += TAIL_BLOCK_S)
      ++blocks;
    tail_room = blocks * render_frames_of(TAIL_BLOCK_S, sr);
  }

  // Measured from here, the logged render time leaves out the drain and the articulation pre-roll.
  render_start = Clock::now();
  Take take;
  TakeRows rows(num_channels, render_frames_of(run.sustain_time + hold_lead_s, sr) + tail_room);
  rows.render(plugin, note_list, run.sustain_time + hold_lead_s, sr, num_channels, label_name + " sustain");
  // Fetched between the sustain and the note-off renders, so it holds nothing of the release.
  if (run.ambience) take.ambience = run.ambience->take_ambience();
  if (hold_lead_s > 0.0) {
    const auto lead = static_cast<std::size_t>(std::trunc(hold_lead_s * sr));
    // A take no longer than the lead is kept whole rather than emptied.
    if (rows.frames() > lead) rows.drop_head(lead);
    // Cut by the same count as the dry take, so that a frame number means the same moment in both;
    // process_take relies on this when it cuts the ambience.
    if (take.ambience && take.ambience->frames() > lead) take.ambience = drop_head(*take.ambience, lead);
  }
  // The plugin's output lags its input by this many samples, so the take would otherwise start
  // with that much delay. The cut is recorded only when it is really made.
  if (p.plugin_latency_samples > 0 && static_cast<std::int64_t>(rows.frames()) > p.plugin_latency_samples) {
    const auto latency = static_cast<std::size_t>(p.plugin_latency_samples);
    rows.drop_head(latency);
    take.pdc_trimmed = p.plugin_latency_samples;
    if (take.ambience && take.ambience->frames() > latency) take.ambience = drop_head(*take.ambience, latency);
  }

  const std::vector<MidiMessage> note_off = {midi(note_record("note_off", 0, note, 0, 0.0))};
  if (run.debug_audio) err_line("[MIDI] " + label_name + ": NOTE_OFF note=" + std::to_string(note) + " velocity=0 time=0.0");
  // The note-off is sent even when no release is wanted, or the note would sound on into the next
  // job; its audio is thrown away.
  if (!p.add_release) {
    (void)render_plugin_safely(plugin, note_off, 0.05, sr, num_channels, false);
  } else if (!p.auto_tail_detect) {
    // A fixed release is one piece of exactly release_time, whether or not the sound has died away
    // by then.
    rows.render(plugin, note_off, run.release_time, sr, num_channels, label_name + " release", run.debug_audio);
  } else {
    rows.render(plugin, note_off, TAIL_BLOCK_S, sr, num_channels, label_name + " release");
    // Each pass judges the block just rendered and adds another if the sound goes on. The note-off
    // goes with the first block alone; the later ones send no events. The loop is bounded because
    // TailEnd stops at longest_tail even if the plugin never falls silent.
    TailEnd tail(run.release_time, longest_tail, sr);
    while (!tail.ends_after(rows.last_peak(), rows.last_frames()))
      rows.render(plugin, {}, TAIL_BLOCK_S, sr, num_channels, label_name + " tail");
  }
  // Throws here if the pieces differed in channels. `rows` is spent afterwards.
  take.audio = std::move(rows).finish();
  run.perf_log("render audio ms " + std::to_string(ms_of(seconds_since(render_start))) + " note=" + label_name);

  // Freed after the last recorded piece, so the sound of releasing the held notes is not in the
  // take.
  if (!run.hold_notes.empty()) {
    std::vector<MidiMessage> offs;
    for (int h : run.hold_notes) offs.push_back(midi(note_record("note_off", run.ch, h, 0, 0.0)));
    (void)render_plugin_safely(plugin, offs, 0.05, sr, num_channels, false);
  }
  if (run.debug_audio) {
    err_line("[RENDER] combined output shape: (" + std::to_string(take.audio.channels()) + ", " +
             std::to_string(take.audio.frames()) + ")");
    err_line("[RENDER] combined detected channels: " + std::to_string(take.audio.channels()));
  }
  // Decibels to a factor: -6 dB gives about 0.501. The ambience gets the same factor, which keeps
  // its balance with the dry take.
  if (run.input_gain_db != 0.0) {
    const double factor = std::pow(10.0, run.input_gain_db / 20.0);
    scale_take(take.audio, factor);
    if (take.ambience) scale_take(*take.ambience, factor);
  }
  take.audio = fit_take_channels(std::move(take.audio), run.channel_mode);
  if (take.ambience) take.ambience = fit_take_channels(std::move(*take.ambience), run.channel_mode);
  return take;
}

struct Portion {
  // "on" or "rel". Besides marking the file, it decides about the closing fade and which frame the
  // envelope analysis takes as the note-off.
  std::string suffix;
  // Frames of the whole take, before any silence is trimmed, with `end` excluded.
  std::size_t begin;
  std::size_t end;
  std::int64_t layer_idx;
  std::optional<std::string> layer_name;
};

// What a take part's measuring needs of its run.
struct PortionSettings {
  // Copied into each task, so the writers need not read Run's own fields while the rendering
  // thread goes on changing it.
  bool trim_silence = false;
  double trim_threshold = -60.0;
  double sr = 44100.0;
  bool use_zero = false;
  bool loop_search_enabled = false;
  // Called from the writer tasks too, so the caller's perf_callback can run off the rendering
  // thread.
  std::function<void(const std::string&)> perf_log;
};

// The frames [begin, end) of `take` less each channel's offset (`dc`, none
// when empty), in new memory written once: the cut and the offset removal
// in one pass.
AudioBuffer<float> slice_less_offsets(const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                                      const std::vector<double>& dc) {
  std::vector<float> out;
  out.reserve(take.channels() * (end - begin));
  for (std::size_t c = 0; c < take.channels(); ++c) {
    const float* from = take.channel(c).data() + begin;
    const float* to = from + (end - begin);
    // Channels beyond the end of `dc` are copied as they are, which also covers the empty list
    // that stands for no offset.
    if (c < dc.size()) {
      // Subtracts in double and rounds to float once, because the offsets can be far smaller than
      // the samples.
      const double d = dc[c];
      std::transform(from, to, std::back_inserter(out),
                     [d](float v) { return static_cast<float>(static_cast<double>(v) - d); });
    } else {
      out.insert(out.end(), from, to);
    }
  }
  return AudioBuffer<float>::adopt(take.channels(), end - begin, std::move(out));
}

// The part [begin, end) of a take with its offset removal (`dc` per channel,
// none when empty), silence trim, closing fade and levels, into the part's
// audio.
void measure_portion(TakeInputs& in, const AudioBuffer<float>& take, std::size_t begin, std::size_t end,
                     const PortionSettings& s, const std::vector<double>& dc) {
  const auto t0 = Clock::now();
  // The offset goes first: a constant shift would raise quiet parts above the trim threshold and
  // add to the levels. Trim and fade follow, and the levels come last so that they describe what
  // is written.
  in.audio_part = slice_less_offsets(take, begin, end, dc);
  AudioBuffer<float>& audio = in.audio_part;
  in.head_trim_frames = 0;
  if (s.trim_silence) {
    auto trimmed = trim_audio_silence_span(audio, s.trim_threshold, s.sr, s.use_zero, true, true);
    audio = std::move(trimmed.audio);
    // The frames cut from the front; process_take shifts the ambience by the same amount.
    in.head_trim_frames = trimmed.head_offset;
  }
  // The sustain part gets no fade when loops are searched, as this audio goes straight to the loop
  // search and a fade would alter its end.
  if (!(in.part_suffix == "on" && s.loop_search_enabled)) {
    // The last 50 ms, 2205 frames at 44100 Hz. A part no longer than that leaves `tail` at 0 and
    // is not faded.
    const auto n = static_cast<std::size_t>(std::trunc(0.05 * s.sr));
    double tail = 0.0;
    if (audio.frames() > n) {
      for (std::size_t c = 0; c < audio.channels(); ++c) {
        auto chan = audio.channel(c);
        for (std::size_t f = audio.frames() - n; f < audio.frames(); ++f)
          tail = std::max(tail, std::fabs(static_cast<double>(chan[f])));
      }
    }
    // Fades just the parts that still sound at their end, where a hard cut would click; a part
    // that has died away keeps its samples untouched.
    if (tail > AMBIENCE_ACTIVE_AMP) fade_out_in_place(audio, 0.05, s.sr);
  }
  const TakeLevels levels = take_levels(audio);
  in.peak_db = take_level_db(levels.peak);
  in.rms_db = take_level_db(levels.rms);
  // Full scale counts as clipped. This is judged after the offset removal, which can move a peak
  // to either side of 1.0.
  in.clipping = levels.peak >= 1.0;
  const std::int64_t frames = static_cast<std::int64_t>(audio.frames());
  // The last argument is the note-off frame: for the sustain part its last frame, for the release
  // part its first.
  in.adsr = analyze_adsr_envelope(audio, s.sr, in.part_suffix == "on" ? frames - 1 : 0);
  if (s.perf_log)
    s.perf_log("postprocess ms " + std::to_string(ms_of(seconds_since(t0))) + " note=" + in.label_name +
               " portion=" + in.part_suffix);
}

// Works in one of two ways. A plain take is handed over whole, and the tasks claim names, measure
// and write. A take with ambience is claimed and measured here first, because the ambience cut
// depends on the dry trim. Either way this thread then collects old writes if the queue has grown
// too long.
void process_take(Run& run, std::size_t index, const Json& job, std::int64_t note, int velocity,
                  const std::string& label_name, std::int64_t rr, std::int64_t rr_count, Take take,
                  Clock::time_point job_start, JobState& state, WriterPool& pool) {
  const auto processing_start = Clock::now();
  const SamplePluginParams& p = run.p;
  const double sr = run.sr;
  const auto total_frames = static_cast<std::int64_t>(take.audio.frames());
  // The note-off in frames of the take as it now is. A sustain of 2 s at 44100 Hz with 512 latency
  // frames cut gives 88200 - 512 = 87688. The clamps keep it inside a take that came out shorter.
  const std::int64_t note_off_idx =
      std::min(total_frames - 1,
               std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(run.sustain_time * sr)) - take.pdc_trimmed));

  // The parts of the take, as frame spans of it.
  std::vector<Portion> portions;
  // Splits when at least two frames lie from the note-off onward; otherwise the whole take is one
  // part without a layer name.
  if (p.add_release && total_frames > note_off_idx + 1) {
    const auto split = static_cast<std::size_t>(note_off_idx);
    portions.push_back({"on", 0, split, 0, "note_on"});
    portions.push_back({"rel", split, take.audio.frames(), 1, "release"});
  } else {
    portions.push_back({"on", 0, take.audio.frames(), 0, std::nullopt});
  }

  // Counted from the start of the job, so it includes the drain and pre-roll that the render log
  // line leaves out.
  add_seconds(run.prof, "render_time", seconds_since(job_start));
  add_seconds(run.prof, "audio_seconds", static_cast<double>(total_frames) / sr);

  const Json& output_filename = job_value(job, "output_filename");
  // A name given as a number or another JSON type is used as its text.
  const std::string base_name = output_filename.is_string() ? output_filename.get<std::string>() : value_text(output_filename);
  // Tested before the claim, so a refused name leaves no reserved file behind.
  for (char c : base_name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw ValueError("sample file name holds a control character: " + qm::quoted(base_name));
  std::vector<std::string> keys;
  for (const auto& portion : portions) keys.push_back(portion.suffix);
  if (take.ambience) keys.push_back("amb");
  std::vector<std::string> companions;
  // Built in the order of `keys`, which begins with the portions in their own order. The tasks use
  // part_index as the index into the claimed names, so the three lists must stay in step. The
  // sustain part adds nothing to the name.
  for (const auto& k : keys) companions.push_back(k == "on" ? "" : k == "rel" ? "_rel" : "_A");
  const bool replace = truthy(find_key(job, "replace_existing"));
  // Shared because the tasks keep using the claim after this function has returned.
  auto claim = std::make_shared<TakeClaim>(run.claim_turns, run.samples_dir, base_name, companions, replace);

  // Stands for an untrimmed take until the "on" part has been measured below.
  std::int64_t dry_head_frames = 0;
  std::int64_t dry_kept_frames = total_frames;

  // Every take's offset estimate, cutting, measuring, fades, name claim and
  // file go to the writer threads, so this thread goes back to rendering at
  // once. An ambience take is cut to its dry take's trimmed span, so with
  // one the dry take is measured, and its names claimed, here.
  const bool measure_here = take.ambience.has_value();
  auto shared = std::make_shared<SharedTake>();
  shared->audio = std::move(take.audio);
  shared->estimator = run.dc_estimator;
  if (measure_here) (void)shared->offsets();
  // Stopped before the names are claimed, so that a wait for them does not count as processing.
  run.process_time += seconds_since(processing_start);
  std::map<std::string, std::string> claimed;
  if (measure_here) {
    const std::vector<std::string>& names = claim->names();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      claimed[keys[i]] = names.at(i);
      // Listed at once, so that an error before the tasks take over still frees these names.
      state.unqueued_claims.push_back(run.samples_dir / names.at(i));
    }
  }
  // The tasks keep this pointer, so the run must stay alive until they are done; sample_plugin
  // waits for them on the error path as well.
  const TakeRunContext* ctx = &run.ctx;
  std::string staged_request;
  // With private names the file may be called something else, so the name that was asked for
  // travels along with the first part's result.
  if (run.claim_turns.private_names) staged_request = base_name;
  std::size_t part_index = 0;
  for (auto& portion : portions) {
    TakeInputs in;
    in.part_suffix = portion.suffix;
    in.layer_idx = portion.layer_idx;
    in.layer_name = portion.layer_name;
    in.job = job;
    in.note = note;
    in.velocity = velocity;
    in.label_name = label_name;
    in.current_step = static_cast<std::int64_t>(index);
    in.rr = rr;
    in.rr_count = rr_count;
    if (measure_here) in.reserved_filename = claimed.at(portion.suffix);
    // Shared so that this thread can fill in the measurements before the writer task takes the
    // same object over.
    auto task = std::make_shared<TakeInputs>(std::move(in));
    const PortionSettings settings{p.trim_silence, run.trim_threshold, sr, p.use_zero,
                                   run.ctx.loop_search_enabled, run.perf_log};
    if (measure_here) {
      const auto t0 = Clock::now();
      measure_portion(*task, shared->audio, portion.begin, portion.end, settings, shared->offsets());
      run.process_time += seconds_since(t0);
      // The ambience follows the sustain part's trim; the release part, if any, does not change
      // these two.
      if (portion.suffix == "on") {
        dry_head_frames = task->head_trim_frames;
        dry_kept_frames = static_cast<std::int64_t>(task->audio_part.frames());
      }
    }
    const std::size_t begin = portion.begin, end = portion.end;
    // The span is copied into the task because `portions` dies with this call. `shared` keeps the
    // take's audio alive until the last task that cuts from it is gone.
    run.pending_writes.push_back({pool.submit([task, ctx, settings, measure_here, claim, part_index, shared, begin,
                                               end, staged_request] {
                                    const auto t0 = Clock::now();
                                    if (!measure_here) {
                                      // Set inside the task, so the renderer does not wait for the
                                      // name. If the claim itself throws, there is no file to
                                      // discard yet.
                                      task->reserved_filename = claim->names().at(part_index);
                                      try {
                                        measure_portion(*task, shared->audio, begin, end, settings,
                                                        shared->offsets());
                                      } catch (...) {
                                        // The name is reserved by now, so a failed measurement has
                                        // to drop both the file and this part of the claim. The
                                        // error then travels on to the thread that collects the
                                        // write.
                                        discard_unwritten_reservation(ctx->samples_absolute_dir /
                                                                      task->reserved_filename);
                                        claim->give_up_unwritten(part_index);
                                        throw;
                                      }
                                    }
                                    try {
                                      WriteOutcome out = analyze_loop_and_write_claimed(std::move(*task), *ctx);
                                      // Takes the write's own time off the total so the two sums
                                      // do not overlap: 0.30 s in the task with 0.22 s of writing
                                      // leaves 0.08 s.
                                      out.processing = seconds_since(t0) - out.elapsed;
                                      // Only the first part carries it, so each take reports its
                                      // requested name once.
                                      if (part_index == 0 && !staged_request.empty())
                                        out.info[std::string(STAGED_REQUEST_KEY)] = staged_request;
                                      return out;
                                    } catch (...) {
                                      claim->give_up_unwritten(part_index);
                                      throw;
                                    }
                                  }),
                                  label_name, portion.suffix, run.takes_handed_over});
    // From here the task answers for the file. Had submit thrown, the path would still be listed
    // and run_job would discard it.
    if (measure_here) std::erase(state.unqueued_claims, run.samples_dir / claimed.at(portion.suffix));
    ++part_index;
  }
  // Raised before the lag test below. If the queue depth were 2, the count after take 5 would be
  // 6: writes up to take 3 are collected, while 4 and 5 may stay queued.
  ++run.takes_handed_over;

  // The ambience is written on this thread. If that throws, just its own file is discarded, as the
  // dry parts are already with the writers.
  if (take.ambience && claimed.count("amb")) {
    const AudioBuffer<float> cut = cut_ambience_take(*take.ambience, dry_head_frames, dry_kept_frames, sr);
    const fs::path amb_path = run.samples_dir / claimed.at("amb");
    // Audio that can be written with the channels it has skips the conversion and its extra copy.
    if (writes_as_its_channels(cut)) {
      (void)write_and_verify_wav(amb_path, cut, sr, run.ctx.wav_subtype, Json(note), nullptr, nullptr, nullptr,
                                 run.ctx.durable);
    } else {
      auto [to_write, channels] = model::prepare_audio_for_wav_write(cut, 0);
      (void)channels;
      (void)write_and_verify_wav(amb_path, to_write, sr, run.ctx.wav_subtype, Json(note), nullptr, nullptr, nullptr,
                                 run.ctx.durable);
    }
    // Unlisted once the write has succeeded; before that, an error must still remove the reserved
    // file.
    std::erase(state.unqueued_claims, amb_path);
    if (p.ambience_files_out) {
      p.ambience_files_out->push_back(Json{{"note", note},
                                           {"velocity", velocity},
                                           {"rr", value_default(job, "rr", nullptr)},
                                           {"sampling_zone_id", value_default(job, "id", nullptr)},
                                           {"dry", (run.samples_dir / claimed.at("on")).string()},
                                           {"ambience", amb_path.string()},
                                           {"frames", static_cast<std::int64_t>(cut.frames())},
                                           {"peak", take_peak_amp(cut)}});
    }
  }
  // The writers may fall up to WRITE_QUEUE_DEPTH takes behind before this
  // thread waits: a take's own portions are never waited for before the
  // next take renders.
  while (!run.pending_writes.empty() &&
         run.takes_handed_over - run.pending_writes.front().take > static_cast<std::size_t>(WRITE_QUEUE_DEPTH))
    collect_oldest_write(run, true);
}

void run_job(Run& run, std::size_t index, const Json& job, WriterPool& pool) {
  const SamplePluginParams& p = run.p;
  const auto job_start = Clock::now();
  // These fields are read outside the try block, so a job that lacks one, or has one of the wrong
  // type, ends the whole batch instead of being recorded as a failed job.
  const Json& note_value = job_value(job, "root_key");
  const Json& velocity_value = job_value(job, "capture_velocity");
  const std::int64_t rr = strict_int(job_value(job, "rr"));
  const std::int64_t rr_count = strict_int(job_value(job, "rr_count"));
  const std::string note_name = midi_note_to_name(note_value);
  const std::int64_t note = note_value.get<std::int64_t>();
  // The round robin number appears in the label when there is more than one, so that the log can
  // tell the takes of a note apart.
  const std::string label_name = rr_count > 1 ? note_name + "_RR" + std::to_string(rr) : note_name;
  run.perf_log("note start " + label_name + " velocity=" + value_text(velocity_value));
  const std::int64_t expected_ms = ms_of(run.sustain_time + (p.add_release ? run.release_time : 0.0) + 1.0);
  // Used for a log line after the job and interrupts nothing. A sustain of 2 s and release of 1 s
  // expect 4000 ms and give a limit of 14000; an expected 9000 ms gives 27000.
  const std::int64_t timeout_ms = std::max(expected_ms + 10000, expected_ms * 3);
  if (run.debug_audio) {
    const Json* id = find_key(job, "id");
    err_line("[VELOCITY DEBUG] Capturing " + note_name + ":\n  regionId=" + (id ? value_text(*id) : "auto") +
             "\n  rootKey=" + note_name + " (" + std::to_string(note) + ")\n  lovel=" +
             value_text(job_value(job, "lo_vel")) + " hivel=" + value_text(job_value(job, "hi_vel")) +
             "\n  captureVelocity=" + value_text(velocity_value) + "\n  midiVelocity=" + value_text(velocity_value) +
             "\n  filename=" + value_text(job_value(job, "output_filename")));
  }
  err_line("[SAMPLING JOB] rendering...");

  JobState state;
  const int num_channels = run.channel_mode == "Mono" ? 1 : 2;
  try {
    // Parsed inside the try block, so an unusable velocity fails this job alone.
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
    // Covers names claimed on this thread. Tasks already queued clean up after themselves and may
    // still deliver their parts.
    for (const auto& path : state.unqueued_claims) discard_reserved_file(path);
    run.perf_log("timeout/retry reason note=" + label_name + " render/write exception; retrying once");
    try {
      const int rv = static_cast<int>(safe_int_parse(velocity_value, 127));
      (void)render_offline_segment(*run.plugin, {midi(note_record("note_on", 0, note, rv, 0.0))}, run.sustain_time,
                                   run.sr, num_channels, label_name + " retry sustain");
      (void)render_plugin_safely(*run.plugin, {midi(note_record("note_off", 0, note, 0, 0.0))}, 0.05, run.sr,
                                 num_channels, false);
    } catch (const std::exception&) {
    }
    // The error may have struck before render_job released the held notes, and they would then
    // sound into the next job. A failure here is ignored so that the original error is the one
    // reported.
    if (!run.hold_notes.empty()) {
      try {
        std::vector<MidiMessage> offs;
        for (int h : run.hold_notes) offs.push_back(midi(note_record("note_off", run.ch, h, 0, 0.0)));
        (void)render_plugin_safely(*run.plugin, offs, 0.05, run.sr, num_channels, false);
      } catch (const std::exception&) {
      }
    }
    err_line("[SAMPLING JOB ERROR] note: " + std::to_string(note) + " velocity: " + value_text(velocity_value) + " failed:");
    err_line(traceback_text(e));
    run.failed_jobs.push_back(Json{{"note", note}, {"velocity", velocity_value}, {"label", label_name}, {"error", e.what()}});
    run.perf_log("job failed note=" + label_name + " error=" + e.what());
  }
}

}  // namespace

Json SampleRunResult::value() const {
  // The caller gets either the instrument's path or the list of regions, as chosen when the run
  // began.
  if (!return_regions) return sfz_path;
  Json list = Json::array();
  for (const auto& r : regions) list.push_back(r);
  return list;
}

// Null or unreadable counts as 0 and derives the limit from the release: 2.0 s gives 2.5 and 0.3 s
// gives 1.0. A given limit is used but raised to at least 1 s, so 0.5 gives 1.0 and 8 stays 8.
double max_tail_time(const Json& max_tail_seconds, double release_time) {
  const double max_tail_s = safe_float_parse(max_tail_seconds, 0.0);
  return max_tail_s > 0.0 ? std::max(max_tail_s, 1.0) : std::max(release_time + 0.5, 1.0);
}

// The silence limits are kept in frames to match the block lengths: at 44100 Hz they are 6615 and
// 11025.
TailEnd::TailEnd(double release_time, double max_tail_time, double sample_rate)
    : release_time_(release_time),
      max_tail_time_(max_tail_time),
      required_silence_(static_cast<std::int64_t>(std::trunc(0.15 * sample_rate))),
      early_exit_silence_(static_cast<std::int64_t>(std::trunc(0.25 * sample_rate))) {}

// Adds to running totals, so it must be called exactly once per rendered block, in order. Silence
// is counted in whole blocks: one sample at or above SILENCE_AMP makes the block loud.
bool TailEnd::ends_after(double block_peak, std::size_t block_frames) {
  elapsed_ += TAIL_BLOCK_S;
  if (block_peak < SILENCE_AMP) {
    silence_run_ += static_cast<std::int64_t>(block_frames);
  } else {
    // The silence must be unbroken, so a late echo starts the count again.
    silence_run_ = 0;
  }
  // Once release_time has passed, 0.15 s of silence is enough. Before that it takes 0.25 s, so a
  // short gap early in the release does not end the take. The last test is the hard limit.
  return (elapsed_ >= release_time_ && silence_run_ >= required_silence_) || silence_run_ >= early_exit_silence_ ||
         elapsed_ >= max_tail_time_;
}

// A number and its text are treated alike, so 16 and "16" both give PCM_16. 32 means float
// samples, and an unknown depth falls back to 24 bit without an error.
std::string wav_subtype_for_bit_depth(const Json& bit_depth) {
  const std::string text = bit_depth.is_string() ? bit_depth.get<std::string>() : value_text(bit_depth);
  if (text == "16") return "PCM_16";
  if (text == "24") return "PCM_24";
  if (text == "32" || text == "32float" || text == "float") return "FLOAT";
  return "PCM_24";
}

std::vector<int> hold_notes_from(const Json& keyswitch_hold_notes) {
  // The set sorts the notes and removes duplicates, so no note is held twice: [130, 60, 36, 60]
  // becomes [36, 60]. Numbers outside 0 to 127 are dropped silently, but an entry that is not an
  // integer throws.
  std::set<int> notes;
  if (keyswitch_hold_notes.is_null()) return {};
  if (!keyswitch_hold_notes.is_array())
    throw ValueError("keyswitch_hold_notes must be a list of notes, got " + value_repr(keyswitch_hold_notes));
  for (const Json& n : keyswitch_hold_notes) {
    const std::int64_t v = strict_int(n);
    if (v >= 0 && v <= 127) notes.insert(static_cast<int>(v));
  }
  return {notes.begin(), notes.end()};
}

// The name becomes part of a file path and of a comment line in the SFZ text. A separator could
// lead out of the folder, and a line break would end the comment and let the rest be read as
// instrument code.
void check_project_name(const std::string& project_name) {
  auto refuse = [&project_name](const std::string& why) {
    throw ValueError("project_name " + qm::quoted(project_name) + " " + why);
  };
  if (project_name.find('/') != std::string::npos || project_name.find('\\') != std::string::npos)
    refuse("must not contain a path separator");
  if (project_name.find("..") != std::string::npos) refuse("must not contain \"..\"");
  if (has_control_or_line_break(project_name)) refuse("must not contain control or line-break characters");
}

bool has_control_or_line_break(std::string_view text) {
  // Tests code points and not bytes, because the bytes 0x80 to 0x9f also occur inside ordinary
  // multi-byte UTF-8 characters.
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

void sort_regions_for_sfz(std::vector<Json>& regions) {
  // Orders by key centre, then low velocity, then sequence position; a missing or zero position
  // counts as 1. A region without the first two throws KeyError.
  auto key = [](const Json& r) {
    const Json* pos = find_key(r, "seq_position");
    return std::make_tuple(job_value(r, "pitch_keycenter"), job_value(r, "lovel"), truthy(pos) ? *pos : Json(1));
  };
  // Stable, so regions with equal keys stay in the order in which their writes were collected.
  std::stable_sort(regions.begin(), regions.end(), [&key](const Json& a, const Json& b) { return key(a) < key(b); });
}

// Writes the regions in the order given, so the caller sorts first. The group's ampeg_release
// applies to the regions below it unless one sets its own.
std::string sfz_instrument_text(const std::string& project_name, const std::vector<Json>& regions) {
  const std::string ruler = "// " + std::string(52, '=');
  std::string text = ruler + "\n// SFZ Instrument: " + project_name + "\n// Generated by Brannock\n" + ruler +
                     "\n\n<group>\n  ampeg_release=0.1\n\n";
  for (const auto& r : regions) text += build_sfz_region_line(r) + "\n";
  return text;
}

// Takes the parameters by value, so filling in the plugin and its latency below does not touch the
// caller's copy. Failures and ambience files reach the caller through the pointers in it.
SampleRunResult sample_plugin(SamplePluginParams params) {
  SamplePluginParams& p = params;
  // Comes first, so that a bad name is refused before a plugin is loaded or a folder is made.
  check_project_name(p.project_name);
  // Kept in a named local so that it lasts until the function returns.
  auto clock = offline_midi_clock(p.tempo);

  Run run(p);
  run.perf_log = [cb = p.perf_callback](const std::string& message) {
    err_line("[KONTAKT AUTOSAMPLE PERF] " + message);
    if (cb) cb(message);
  };

  const bool capture = loop_capture_enabled(p.kontakt_loop_capture);
  err_line("[KONTAKT LOOP CAPTURE] received enabled=" + true_false(capture));
  run.sustain_time = required_seconds(p.sustain_time, "sustain_time");
  run.release_time = required_seconds(p.release_time, "release_time");
  Json sustain_config = p.sustain_time;
  // Loop capture can lengthen the sustain but not shorten it: 2 s becomes the default 6 s, while
  // 10 s stays. The config then records the length really used; without capture it keeps the
  // caller's value as given.
  if (capture) {
    const double record_s = strict_real(value_default(p.kontakt_loop_capture, "record_sustain_s", 6.0));
    run.sustain_time = std::max(run.sustain_time, record_s);
    sustain_config = run.sustain_time;
    err_line("[KONTAKT LOOP CAPTURE] record sustain=" + float_text(run.sustain_time));
  }
  try {
    run.sample_rate = strict_int(p.sample_rate);
  } catch (const Error&) {
    throw ValueError("sample_rate must be a whole number of Hz, got " + value_repr(p.sample_rate));
  }
  if (run.sample_rate < 1) throw ValueError("sample_rate must be above 0, got " + value_repr(p.sample_rate));
  run.sr = static_cast<double>(run.sample_rate);
  run.trim_threshold = optional_number(p.trim_threshold, -60.0, "trim_threshold");
  run.input_gain_db = optional_number(p.input_gain_db, 0.0, "input_gain_db");

  // Owns the plugin when the caller passed none. run.plugin points into it, so it has to live
  // until the end of the function.
  std::optional<PreparedPlugin> loaded;
  if (!p.plugin) {
    loaded = load_and_prepare_plugin(p.plugin_path, p.plugin_state, run.sr, p.loaders);
    p.plugin = loaded->renderer.get();
    p.plugin_latency_samples = loaded->latency_samples;
    p.plugin_state_restored = loaded->state_restored;
  }
  run.plugin = p.plugin;

  const std::string wav_subtype = wav_subtype_for_bit_depth(p.bit_depth);
  run.channel_mode = normalize_channel_mode(p.channels);
  const char* debug_env = std::getenv("BRANNOCK_DEBUG_AUDIO");
  // Just the value 1 turns it on, with surrounding spaces ignored; an unset variable counts as
  // empty.
  run.debug_audio = strip(debug_env ? debug_env : "") == "1";

  fs::create_directories(p.output_dir);
  run.samples_dir = p.output_dir / "Samples";
  fs::create_directories(run.samples_dir);
  const fs::path sfz_path = p.output_dir / (p.project_name + ".sfz");
  // Compares resolved paths, because an existing file of that name may be a link that leads
  // elsewhere, which the check of the name alone cannot see.
  if (fs::path(qm::real_path(sfz_path.string())).parent_path() != fs::path(qm::real_path(p.output_dir.string())))
    throw ValueError("project_name " + qm::quoted(p.project_name) + " would place the instrument outside " +
                     qm::quoted(p.output_dir.string()));

  Json planning = Json::object();
  planning["mode"] = p.mode;
  planning["project_name"] = p.project_name;
  planning["start_note"] = p.start_note;
  planning["end_note"] = p.end_note;
  planning["step_size"] = p.step_size;
  planning["velocities"] = p.velocities;
  planning["round_robins"] = p.round_robins;
  planning["sampling_plan"] = p.sampling_plan;
  planning["naming_style"] = p.naming_style;
  planning["precomputed_jobs"] = p.precomputed_jobs;
  planning["replace_existing"] = p.replace_existing;
  run.jobs = build_sampling_jobs(planning);

  err_line("[SAMPLING WORKER] started");
  err_line("[SAMPLING WORKER] plugin path: " + p.plugin_path);
  err_line("[SAMPLING WORKER] output dir: " + p.output_dir.string());
  err_line("[SAMPLING WORKER] total jobs: " + std::to_string(run.jobs.size()));
  err_line("[CREATE SAMPLES] render instance id: " + plugin_instance_label(*run.plugin));
  err_line("[CREATE SAMPLES] state applied to render instance: " + true_false(p.plugin_state_restored));
  err_line("[CREATE SAMPLES] plugin reset before render: " + true_false(!p.preserve_plugin_state));
  err_line("[CREATE SAMPLES] keyswitch/pre-roll events: none injected; captured plugin state is preserved");

  const auto total_steps = static_cast<std::int64_t>(run.jobs.size());
  TakeRunContext& ctx = run.ctx;
  ctx.sample_rate = run.sample_rate;
  ctx.one_shot = p.one_shot;
  ctx.auto_loop_mode = p.auto_loop_mode;
  ctx.auto_loop_start_pct = p.auto_loop_start_pct;
  ctx.auto_loop_end_pct = p.auto_loop_end_pct;
  ctx.loop_crossfade_pct = p.loop_crossfade_pct;
  // One-shot samples are never searched for loops. Otherwise a mode of "None" turns the search off
  // unless loop capture is on; a mode that is not a string counts as on.
  ctx.loop_search_enabled =
      !p.one_shot && (!(p.auto_loop_mode.is_string() && p.auto_loop_mode.get<std::string>() == "None") || capture);
  ctx.kontakt_loop_capture = p.kontakt_loop_capture;
  ctx.perf_callback = p.perf_callback;
  ctx.progress_callback = p.progress_callback;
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

  // Null leaves the defaults: velocity 100, channel 0 and a pre-roll of 200 ms, which is turned
  // into seconds here.
  run.hold_notes = hold_notes_from(p.keyswitch_hold_notes);
  run.hold_vel = p.keyswitch_velocity.is_null() ? 100 : static_cast<int>(strict_int(p.keyswitch_velocity));
  run.ch = p.midi_channel.is_null() ? 0 : static_cast<int>(strict_int(p.midi_channel));
  run.pre_roll_s = (p.pre_roll_ms.is_null() ? 200.0 : strict_real(p.pre_roll_ms)) / 1000.0;
  // Null when the plugin offers no ambience. Takes then have none, and process_take leaves their
  // measuring to the writers.
  run.ambience = dynamic_cast<AmbienceSource*>(run.plugin);
  if (p.private_output) run.claim_turns.private_names.emplace();

  // Outlives the writers: their takes are synced and named after the last one.
  std::optional<TakeSyncGroup> own_durable;
  if (p.durable == nullptr) own_durable.emplace(p.private_output);
  TakeSyncGroup& durable = p.durable ? *p.durable : *own_durable;
  // Both settings describe how files get their names, so a group from the caller that disagrees
  // with the output folder is refused before any rendering.
  if (durable.in_place() != p.private_output)
    throw ValueError("a run's sync group must write in place exactly when its output folder is private");
  // The instrument may name only files that are on disk, and this function cannot wait for a group
  // that the caller finishes later.
  if (p.durable && p.write_project_files)
    throw ValueError("a run whose takes its caller syncs cannot write the instrument that names them");
  ctx.durable = &durable;
  {
    // Lives in its own block, so the writers are gone before the sync group is finished below.
    WriterPool pool(WRITE_QUEUE_DEPTH);
    try {
      for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        // Checked between jobs, so a take under way is completed. Writes already queued are still
        // collected, and the instrument is made from what there is.
        if (p.should_cancel && p.should_cancel()) {
          run.perf_log("cancelled after " + std::to_string(i) + " of " + std::to_string(total_steps) + " job(s)");
          break;
        }
        if (p.job_started) p.job_started(i, run.jobs[i]);
        run_job(run, i, run.jobs[i], pool);
      }
    } catch (...) {
      // The writes already queued finish before the run's state goes away.
      while (!run.pending_writes.empty()) {
        // Errors of the remaining writes are swallowed here, because the exception that ended the
        // batch is the one to pass on.
        try {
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
  // The context should not keep pointing at the group once no more takes are written.
  ctx.durable = nullptr;

  // Handed over before the throw below, so the caller gets the details even when the whole run
  // fails.
  if (p.failed_jobs_out)
    p.failed_jobs_out->insert(p.failed_jobs_out->end(), run.failed_jobs.begin(), run.failed_jobs.end());
  if (!run.failed_jobs.empty()) {
    const std::string summary = failure_summary(run.failed_jobs);
    const std::string count = std::to_string(run.failed_jobs.size());
    err_line("[SAMPLING] batch finished with " + count + " failed job(s): " + summary);
    run.perf_log("batch failures " + count + ": " + summary);
    // Some surviving regions make a usable instrument, so failures are then just logged. A
    // cancelled run without failures does not throw, even if it has no region.
    if (run.sample_info_list.empty())
      throw RuntimeError("All " + count + " sampling jobs failed. First error: " +
                         value_text(value_default(run.failed_jobs.front(), "error", nullptr)));
  }
  if (p.progress_callback) p.progress_callback(total_steps, total_steps, "Complete", 0, 0.0);
  // Done before the sidecar, the SFZ text and the result are made, so that they agree.
  if (p.unify_adsr) unify_adsr_across_regions(run.sample_info_list);

  // The range, velocity and round robin settings describe automatic planning; in other modes they
  // are stored as null.
  const bool automatic = p.mode.is_string() && p.mode.get<std::string>() == "automatic";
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
  config["rangeStart"] = automatic ? p.start_note : Json(nullptr);
  config["rangeEnd"] = automatic ? p.end_note : Json(nullptr);
  config["sampleEvery"] = automatic ? p.step_size : Json(nullptr);
  config["velocities"] = automatic ? p.velocities : Json(nullptr);
  config["roundRobin"] = automatic ? p.round_robins : Json(nullptr);

  // Belongs to the plugin and not to this run, so the totals add up over the runs made with it.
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
    // The sidecar is optional: failing to write it gives a warning in the result. The SFZ write
    // further down has no such guard, and its error ends the run.
    try {
      atomic_write(p.output_dir / "autosampler.json", to_json_text(meta, JsonStyle::File));
    } catch (const std::exception& e) {
      const std::string warning = std::string("Failed to write autosampler.json: ") + e.what();
      err_line(warning);
      result.warnings.push_back(warning);
    }
    // Taken back whether or not the sidecar was written, as the SFZ text and the result still need
    // the regions.
    run.sample_info_list = std::move(meta["regions"].get_ref<Json::array_t&>());
    // Sorted after the sidecar is written, so the sidecar keeps the order of collection while the
    // SFZ text and the returned regions are sorted. Without project files the returned regions are
    // not sorted.
    sort_regions_for_sfz(run.sample_info_list);
    atomic_write(sfz_path, sfz_instrument_text(p.project_name, run.sample_info_list));
  }
  result.regions = std::move(run.sample_info_list);
  return result;
}

}  // namespace qm::sampling
