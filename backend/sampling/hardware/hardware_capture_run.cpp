/*
 * Runs a hardware sampling plan from its settings to the closing protocol record. run_capture
 * opens a rig through the function it is given, then for each job keeps a take of a stopped run or
 * plays and records the note. process_take aligns, finishes and writes that take, and its outcome
 * decides whether the loop waits, goes straight on or stops. Results, warnings and silence counts
 * gather in one RunState, from which the instrument files and the last record are made. The run
 * record is read before it is replaced, and removed when the run reaches its end.
 */
#include "sampling/hardware/hardware_capture_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "model/audio_io.hpp"
#include "sampling/batch/run_record.hpp"
#include "sampling/hardware/capture_postprocess.hpp"
#include "sampling/hardware/hardware_death.hpp"
#include "sampling/hardware/hardware_frame.hpp"
#include "sampling/engine/name_reservation.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/engine/take_audio_check.hpp"
#include "sampling/engine/worker_protocol.hpp"

namespace qm::sampling {

namespace {

namespace fs = std::filesystem;

// Compared after each recorded note with the time for which the input has delivered nothing; a
// longer stall ends the run.
constexpr double STALL_LIMIT_S = 2.0;
// Counts failures without a successful write between them. The reason given to the user spells out
// "Three", so the number and that text must change together.
constexpr int WRITE_FAILURE_LIMIT = 3;
// Extra recording room on top of pre-roll, sustain and release when the rig is opened.
constexpr double TAKE_HEADROOM_S = 5.0;
constexpr double GAP_SLICE_MS = 100.0;
constexpr double GAP_QUIET_ABOVE_FLOOR_DB = 12.0;
// Limits the list in the completion record. The error text of a run without takes joins all of the
// warnings.
constexpr std::size_t MAX_WARNINGS = 20;

const Json& layer_names() {
  static const Json layers = Json::array({"Sustain", "Legato Up", "Legato Down", "Note Off"});
  return layers;
}

// Puts the real MIDI sender and audio recorder behind the CaptureRig interface, so that
// run_capture also works with another rig from its opener. It owns the Rig and releases it once.
class RealCaptureRig : public CaptureRig {
 public:
  explicit RealCaptureRig(Rig rig) : rig_(std::move(rig)) {}
  ~RealCaptureRig() override { finish(); }

  std::string port_name() const override { return rig_.sender->resolved_name(); }
  bool midi_port_present() override { return rig_.sender->port_present(); }
  int channel() const override { return rig_.sender->channel(); }
  int sample_rate() const override { return rig_.recorder->sample_rate(); }
  std::string device_name() const override { return rig_.recorder->device_name(); }
  double device_default_sample_rate() const override { return rig_.recorder->device_default_sample_rate(); }
  void program_change(const Json& program, const Json& msb, const Json& lsb) override {
    rig_.sender->program_change(program, msb, lsb);
  }
  void reset_controllers(const Json& pedals, const Json& pitch_bend, const Json& all) override {
    rig_.sender->reset_controllers(pedals, pitch_bend, all);
  }
  void cc(int control, int value) override { rig_.sender->cc(control, value); }
  std::pair<AudioBuffer<float>, std::int64_t> record_note(const NoteTiming& timing,
                                                          const qm::Event& cancel_event) override {
    return record_one_note(*rig_.sender, *rig_.recorder, timing, &cancel_event);
  }
  double live_level_db(double seconds) override { return rig_.recorder->live_level_db(seconds); }
  double stalled_for() const override { return rig_.recorder->stalled_for(); }
  std::optional<std::string> stream_error() const override { return rig_.recorder->stream_error(); }
  bool take_disturbed() const override { return rig_.recorder->take_disturbed(); }
  void finish() noexcept override {
    // run_capture calls this itself and the destructor calls it again, so the flag, set before the
    // release, keeps the rig from being released twice.
    if (finished_) return;
    finished_ = true;
    release_rig(rig_);
  }

 private:
  Rig rig_;
  bool finished_ = false;
};

bool flag(const Json& record, const char* key, bool fallback) {
  return qm::truthy(value_default(record, key, fallback));
}
double real(const Json& record, const char* key, double fallback) {
  return qm::strict_real(value_default(record, key, fallback));
}

// Lets a setting arrive as a text or as another JSON value and still be compared or shown as text.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : qm::value_text(value); }

// The first of `keys` present in the job, else `fallback`, as a whole number.
std::int64_t job_int(const Json& job, std::initializer_list<std::string_view> keys, std::int64_t fallback) {
  const Json* value = qm::first_present(job, keys);
  return value == nullptr ? fallback : qm::strict_int(*value);
}

std::string whole_hz(double rate) {
  char buf[64];
  // Truncates first because "%.0f" rounds: 44100.7 is shown as 44100, not 44101.
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(rate));
  return buf;
}

// The plan's settings, read once and not changed during the run. The latency learned while
// recording is kept in a separate variable of run_capture.
struct RunSettings {
  fs::path output_dir;
  fs::path samples_dir;
  std::string project_name;
  double sustain_s = 6.0;
  double release_s = 1.5;
  std::int64_t sample_rate = 48000;
  std::string channel_mode = "Auto";
  std::string wav_subtype = "PCM_24";
  int expected_channels = 2;
  FinalizeOptions finish;

  double pre_roll_ms = 300.0;
  double lead_in_ms = 3.0;
  double note_gap_ms = 400.0;
  double max_gap_ms = 3000.0;
  bool adaptive_decay = true;
  double onset_margin_db = 12.0;
  std::optional<double> onset_search_ms = 500.0;
  std::optional<double> measured_latency_ms;
  bool abort_on_silence = true;
  std::int64_t silence_abort_first_n = 3;
  bool stop_on_clip = false;
  double patch_settle_ms = 500.0;
  bool silence_between_notes = false;
  bool all_notes_off_between = false;
  bool replace_existing = false;  // a job's own "replace_existing" comes first
};

// Runs before a folder is made or a device opened. It is called outside run_capture's try block,
// so what it throws reaches that function's caller instead of becoming a capture_error record.
RunSettings read_settings(const Json& plan, const Json& hw) {
  RunSettings s;
  const Json* out = qm::find_key(plan, "output_dir");
  if (out == nullptr) throw qm::KeyError("output_dir");
  if (!out->is_string()) throw qm::TypeError("output_dir must be a text, not " + qm::value_repr(*out));
  s.output_dir = out->get<std::string>();
  s.samples_dir = s.output_dir / "Samples";
  s.project_name = text_of(qm::value_or(plan, "project_name", "HardwareInstrument"));
  s.sustain_s = real(plan, "sustain_time", 6.0);
  // A negative release time counts as none, which keeps it from shortening the recording time
  // worked out from it.
  s.release_s = std::max(0.0, real(plan, "release_time", 1.5));
  s.sample_rate = qm::strict_int(value_default(plan, "sample_rate", 48000));
  s.channel_mode = text_of(value_default(plan, "channels", "Auto"));
  const std::string depth = text_of(value_default(plan, "bit_depth", "24"));
  // A depth other than "16" or "32" falls to 24-bit PCM, unknown values included.
  s.wav_subtype = depth == "16" ? "PCM_16" : depth == "32" ? "FLOAT" : "PCM_24";
  // Auto expects two channels as well, so a take with a single channel still goes to the WAV step
  // with a target of two.
  s.expected_channels = s.channel_mode == "Mono" ? 1 : 2;
  s.finish.channel_mode = s.channel_mode;
  const Json gain = value_default(plan, "input_gain_db", nullptr);
  s.finish.input_gain_db = qm::truthy(gain) ? qm::strict_real(gain) : 0.0;
  s.finish.trim_silence = flag(plan, "trim_silence", false);
  s.finish.trim_threshold = real(plan, "trim_threshold", -60.0);

  s.pre_roll_ms = real(hw, "pre_roll_ms", 300);
  s.lead_in_ms = real(hw, "lead_in_ms", 3.0);
  s.note_gap_ms = real(hw, "note_gap_ms", 400);
  s.max_gap_ms = real(hw, "max_gap_ms", 3000);
  s.adaptive_decay = flag(hw, "adaptive_decay", true);
  s.onset_margin_db = real(hw, "onset_margin_db", 12.0);
  const Json search = value_default(hw, "onset_search_ms", 500);
  // A null here removes the limit, and the attack is then searched for up to the end of the take.
  s.onset_search_ms = search.is_null() ? std::nullopt : std::optional<double>(qm::strict_real(search));
  const Json latency = value_default(hw, "measured_latency_ms", nullptr);
  if (!latency.is_null()) s.measured_latency_ms = qm::strict_real(latency);
  s.abort_on_silence = flag(hw, "abort_on_silence", true);
  s.silence_abort_first_n = qm::strict_int(value_default(hw, "silence_abort_first_n", 3));
  s.stop_on_clip = flag(hw, "stop_on_clip", false);
  s.patch_settle_ms = real(hw, "patch_settle_ms", 500);
  s.silence_between_notes = flag(hw, "silence_between_notes", false);
  s.all_notes_off_between = flag(hw, "all_notes_off_between", false);
  s.replace_existing = flag(plan, "replace_existing", false);
  return s;
}

// Written leads to the gap before the next note, Next goes on without a gap as no file came of the
// take, and Stop ends the loop with the cause already stored in the state.
enum class TakeOutcome { Written, Next, Stop };

// The run's state across takes.
struct RunState {
  // Records of new takes and of kept earlier ones together, in plan order; the instrument files
  // are made from this list.
  std::vector<Json> regions;
  std::vector<std::string> warnings;
  bool cancelled = false;
  // Set when the run gives up by itself. With takes in hand it becomes the first warning of the
  // completion record; without them it is the error.
  std::optional<std::string> aborted_reason;
  // Keys in a row whose takes came back silent: a key's velocity layers and
  // round robins count once, so one dead key does not stop the run.
  std::int64_t silent_run = 0;
  std::vector<std::string> silent_run_keys;
  std::optional<std::int64_t> last_silent_note;
  // Counts takes, not keys: three silent velocities of one key add three here but one to
  // silent_run.
  std::int64_t silent_total = 0;
  // Keys with a silent take, and keys that also sounded, in plan order.
  std::vector<std::int64_t> silent_notes;
  std::set<std::int64_t> sounding_notes;
  std::vector<std::string> clipped;  // "<label> v<velocity>" of each clipped take
  // The takes refused or not written: note, velocity, label and error.
  std::vector<Json> failed_jobs;
  // Goes back to zero on a successful write. Silent and refused takes in between neither raise nor
  // clear it.
  int write_failures = 0;
  double take_noise_floor_db = -90.0;  // of the last written take, for its gap
};

// For problems that belong in the closing record as well as in the log; plain progress goes to
// hardware::log alone.
void warn(RunState& state, const std::string& text) {
  state.warnings.push_back(text);
  hardware::log(text);
}

struct JobValues {
  std::int64_t number = 0;  // from 1, over every job of the plan
  std::int64_t total = 0;
  std::int64_t note = 60;
  std::int64_t velocity = 100;
  std::string label;
  std::string who;  // "<label> v<velocity>"
};

// Shared by new and kept takes, so that both get their key range, velocities and round robin from
// the job by the same rules. A job that names no keys is mapped to its own note, over velocities 1
// to 127.
CaptureRegionOptions region_options(const RunSettings& s, const Json& job, const JobValues& v, double rate) {
  CaptureRegionOptions options;
  options.samples_abs = s.samples_dir.string();
  options.samples_rel = "Samples";
  options.sample_rate = rate;
  options.wav_subtype = s.wav_subtype;
  options.expected_channels = s.expected_channels;
  options.root = job_int(job, {"root_key"}, v.note);
  options.lo_key = job_int(job, {"lo_key"}, v.note);
  options.hi_key = job_int(job, {"hi_key"}, v.note);
  options.lo_vel = job_int(job, {"lo_vel"}, 1);
  options.hi_vel = job_int(job, {"hi_vel"}, 127);
  options.capture_velocity = v.velocity;
  options.rr = job_int(job, {"rr"}, 1);
  options.rr_count = job_int(job, {"rr_count"}, 1);
  return options;
}

// The record a hardware run keeps in its output folder from its start until
// it reaches its end: the identity of its plan, devices included. Only a run
// that stopped short (killed, cancelled, aborted, failed) leaves it, and only
// the same plan on the same devices takes that run's takes over; a finished
// run's folder is recorded anew, as on the software roads.
constexpr std::string_view HARDWARE_RUN_RECORD = ".hardware-run.json";

// Whether the folder holds the record of a run of `identity` that stopped
// short.
bool resumes_stopped_run(const fs::path& output_dir, const std::string& identity) {
  try {
    const std::optional<Json> record = try_parse_json(qm::read_file(output_dir / HARDWARE_RUN_RECORD));
    const Json* plan = record ? qm::find_key(*record, "plan") : nullptr;
    // The identities must be equal as text; a record without a "plan" text does not count as one
    // to resume.
    return plan != nullptr && plan->is_string() && plan->get<std::string>() == identity;
  } catch (const std::exception&) {
    return false;  // no record, or none that can be read: nothing to resume
  }
}

void start_run_record(const fs::path& output_dir, const std::string& identity) {
  try {
    qm::atomic_write(output_dir / HARDWARE_RUN_RECORD, to_json_text(Json{{"plan", identity}}, JsonStyle::Protocol));
  } catch (const std::exception& e) {
    // Without it a rerun records every take again: nothing is lost.
    hardware::log(std::string("The run's record could not be written: ") + e.what());
  }
}

void end_run_record(const fs::path& output_dir) {
  // The error code is ignored on purpose: a record that is already gone is no failure.
  std::error_code ec;
  fs::remove(output_dir / HARDWARE_RUN_RECORD, ec);
}

// The takes an earlier run of this folder finished, by file name: a run
// killed and sent again records only what it lacks, as the software roads
// resume, instead of recording every take again beside them.
std::set<std::string> earlier_takes(const fs::path& samples_dir) {
  std::set<std::string> names;
  std::error_code ec;
  // The error code form does not throw, so a folder that cannot be read ends the loop, and the run
  // records what was not listed.
  for (fs::directory_iterator it(samples_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || it->path().extension() != ".wav") continue;
    std::error_code size_ec;
    // Under its name a take is whole (written aside and renamed); a claim's
    // placeholder is empty.
    if (it->is_regular_file(size_ec) && fs::file_size(it->path(), size_ec) > 44 && !size_ec) names.insert(name);
  }
  return names;
}

// The record of the job's take an earlier run left, when its file is a take
// of this run's rate and layout; nullopt to record it again.
std::optional<Json> kept_take(const RunSettings& s, const Json& job, const JobValues& v, int rate,
                              std::set<std::string>& earlier) {
  // Needs a file name in the job and replacement switched off; a job that asks to replace its take
  // is always recorded again.
  const Json* requested = qm::find_key(job, "output_filename");
  if (requested == nullptr || requested->is_null() || flag(job, "replace_existing", s.replace_existing))
    return std::nullopt;
  const std::string name = text_of(*requested);
  if (earlier.count(name) == 0) return std::nullopt;
  try {
    auto [audio, file_rate] = model::load_audio_as_channel_first((s.samples_dir / name).string());
    // A file at another rate would be mapped among takes it does not match, so it is left where it
    // is and the note is played again.
    if (static_cast<int>(file_rate) != rate || audio.frames() == 0) return std::nullopt;
    AudioBuffer<float> take(audio.channels(), audio.frames());
    std::transform(audio.data(), audio.data() + audio.channels() * audio.frames(), take.data(),
                   [](double x) { return static_cast<float>(x); });
    CaptureRegionOptions options = region_options(s, job, v, rate);
    // The file stays as it is and its record is measured anew from the audio. The alignment,
    // latency and noise fields that a fresh take adds are not part of it.
    options.write = false;
    Json region = build_capture_region(take, name, options);
    earlier.erase(name);  // one job keeps it
    return region;
  } catch (const std::exception& e) {
    hardware::log(v.who + ": the earlier take " + name + " cannot be read (" + e.what() + "); recording it again.");
    return std::nullopt;
  }
}

// Takes one recording from raw audio to a written region. The early checks go from the run as a
// whole (cancel, stalled input, stream error) to the take itself, so that a broken recording is
// not blamed on the instrument. measured_latency_ms is read here and also filled in, for the takes
// that follow.
TakeOutcome process_take(const RunSettings& s, RunState& state, std::optional<double>& measured_latency_ms,
                         CaptureRig& rig, const qm::Event& cancel_event, const Json& job, const JobValues& v,
                         const AudioBuffer<float>& take, std::int64_t note_on_frame) {
  // Has to come first: a note cut short by a cancel could otherwise be written as a whole take or
  // counted as silent.
  if (cancel_event.is_set()) {
    state.cancelled = true;
    hardware::log(v.who + ": stopped during the note; the partial take was discarded.");
    return TakeOutcome::Stop;
  }
  if (rig.stalled_for() > STALL_LIMIT_S) {
    state.aborted_reason =
        "The audio input stopped delivering audio \u2014 the interface may have been disconnected. Samples recorded so "
        "far were kept.";
    return TakeOutcome::Stop;
  }
  if (const auto error = rig.stream_error()) {
    state.aborted_reason = "Audio input error: " + *error;
    return TakeOutcome::Stop;
  }

  // The take is checked as it was recorded: one that holds a sample that is
  // no number (even throughout, which no level reads as sound) is refused by
  // name and listed, not taken for a silent key.
  const Json* requested_name = qm::find_key(job, "output_filename");
  // This name serves the warnings alone. A job without an output name gets one made from its label
  // here, but is listed as failed further down, where the file name is needed.
  const std::string requested = requested_name == nullptr || requested_name->is_null() ? v.label + ".wav"
                                                                                       : text_of(*requested_name);
  std::vector<std::string> recorded_warnings;
  try {
    recorded_warnings = check_take_audio(take, requested);
  } catch (const qm::ValueError& e) {
    warn(state, v.who + ": " + e.what());
    state.failed_jobs.push_back(
        Json{{"note", v.note}, {"velocity", v.velocity}, {"label", v.label}, {"error", std::string(e.what())}});
    hardware::emit({{"type", "capture_progress"},
                    {"current", v.number},
                    {"total", v.total},
                    {"note_name", v.label},
                    {"velocity", v.velocity},
                    {"peak_db", nullptr},
                    {"error", std::string(e.what())}});
    // Leaves the silence counters as they are: a refused take says nothing about whether the key
    // sounds.
    return TakeOutcome::Next;
  }

  AlignOptions align;
  align.note_on_frame = note_on_frame;
  align.measured_latency_ms = measured_latency_ms;
  align.pre_roll_ms = s.pre_roll_ms;
  align.lead_in_ms = s.lead_in_ms;
  align.onset_margin_db = s.onset_margin_db;
  align.onset_search_ms = s.onset_search_ms;
  const double rate = rig.sample_rate();
  auto [aligned, record] = align_capture_head(take, rate, align);

  if (record["silent"].get<bool>()) {
    // Jobs that follow each other on one key count once. Silent takes on notes 48, 48, 50 and 52
    // bring silent_run to 3, and the three key names go into the message.
    if (state.last_silent_note != v.note) {
      ++state.silent_run;
      state.silent_run_keys.push_back(midi_note_to_name(v.note));
      state.last_silent_note = v.note;
    }
    ++state.silent_total;
    hardware::log(v.who + ": no audio returned.");
    // A port that went away plays nothing: the run stops at once, naming it,
    // instead of counting its silent notes against the instrument.
    if (!rig.midi_port_present()) {
      // Takes this note back out of the count, as its silence came from the lost port.
      --state.silent_total;
      state.aborted_reason = "The MIDI port " + qm::quoted(rig.port_name()) +
                             " is gone: the notes sent since it went were not heard. Reconnect the instrument and "
                             "send the run again; the takes recorded so far were kept.";
      return TakeOutcome::Stop;
    }
    if (std::find(state.silent_notes.begin(), state.silent_notes.end(), v.note) == state.silent_notes.end())
      state.silent_notes.push_back(v.note);
    // Compares keys in a row with the plan's limit, 3 by default. abort_on_silence switches off
    // this stop and the ratio test below together.
    if (s.abort_on_silence && state.silent_run >= s.silence_abort_first_n) {
      std::string keys;
      for (const std::string& k : state.silent_run_keys) keys += (keys.empty() ? "" : ", ") + k;
      state.aborted_reason = "No audio returned for " + std::to_string(state.silent_run) + " notes in a row (" + keys +
                             "). Check the MIDI channel, the sound selected on the instrument, and the audio input "
                             "route." +
                             microphone_privacy_hint();
      return TakeOutcome::Stop;
    }
    // Catches silence that is spread out, which the streak above misses because a sounding key
    // resets it. The share is taken over v.number, the job's place in the plan, and is not looked
    // at before SILENCE_RATIO_AFTER.
    if (s.abort_on_silence && v.number >= SILENCE_RATIO_AFTER &&
        static_cast<double>(state.silent_total) > static_cast<double>(v.number) * SILENCE_ABORT_RATIO) {
      state.aborted_reason = std::to_string(state.silent_total) + " of the first " + std::to_string(v.number) +
                             " notes came back silent \u2014 the instrument may only sound over part of the range.";
      return TakeOutcome::Stop;
    }
    hardware::emit({{"type", "capture_progress"},
                    {"current", v.number},
                    {"total", v.total},
                    {"note_name", v.label},
                    {"velocity", v.velocity},
                    {"peak_db", -90.0},
                    {"silent", true}});
    return TakeOutcome::Next;
  }
  // One take with sound ends the streak, so the count, its key names and the last silent note are
  // cleared together.
  state.silent_run = 0;
  state.silent_run_keys.clear();
  state.last_silent_note.reset();
  state.sounding_notes.insert(v.note);
  if (record["alignment"] == "fallback") warn(state, v.who + ": attack not detected, aligned by timing.");
  // When the plan gives no latency, the first take with sound sets it for the rest of the run.
  // With 8 ms stored, the next search begins 2 ms before the note-on instead of 10.
  if (!measured_latency_ms && !record["latency_ms"].is_null())
    measured_latency_ms = qm::strict_real(record["latency_ms"]);

  const AudioBuffer<float> finished = finalize_capture_audio(aligned, rate, s.finish);
  // Measured after gain, offset removal and trimming, so the reported peak is that of the finished
  // take and not of the input.
  const double peak = peak_db_of(finished);

  std::optional<fs::path> reserved;
  Json region;
  try {
    const Json* requested = qm::find_key(job, "output_filename");
    // Thrown inside the try block, so a job without a name is listed and counted like a failed
    // write and the run can go on.
    if (requested == nullptr || requested->is_null()) throw qm::KeyError("the job names no output file");
    // A re-sent run asked to replace its earlier takes writes over them
    // instead of beside them under numbered names.
    const bool replace = flag(job, "replace_existing", s.replace_existing);
    // The reserved name can differ from the requested one when that is taken. File, record and
    // warnings use the reserved name from here on.
    const std::string name = reserve_sample_names(s.samples_dir, text_of(*requested), {""}, replace).at(0);
    reserved = s.samples_dir / name;
    CaptureRegionOptions options = region_options(s, job, v, rate);
    options.extra = {{"alignment", record["alignment"]},
                     {"roundTripLatencyMs", record["latency_ms"]},
                     {"noiseFloorDb", record["noise_floor_db"]}};
    region = build_capture_region(finished, name, options);
    // What the take held as recorded is named, under the name it was
    // written as: finishing it (its offset taken away) can move full scale
    // held by the instrument off full scale.
    if (!recorded_warnings.empty()) note_take_warnings(region, check_take_audio(take, name));
  } catch (const std::exception& e) {
    // Set once the reservation has succeeded, so a failure before that point removes nothing.
    if (reserved) discard_reserved_file(*reserved);
    ++state.write_failures;
    state.failed_jobs.push_back(
        Json{{"note", v.note}, {"velocity", v.velocity}, {"label", v.label}, {"error", std::string(e.what())}});
    warn(state, v.who + ": could not write the WAV (" + e.what() + ").");
    if (state.write_failures >= WRITE_FAILURE_LIMIT) {
      state.aborted_reason = std::string("Three WAV writes failed in a row: ") + e.what();
      return TakeOutcome::Stop;
    }
    return TakeOutcome::Next;
  }
  state.write_failures = 0;
  // What the take's file holds that it should not (full-scale DC) is named
  // with the run as well as with its take.
  std::vector<std::string> take_warnings;
  collect_take_warnings({region}, take_warnings);
  for (const std::string& w : take_warnings) warn(state, w);
  // Added before the clipping stop below, so a take that ends the run by clipping is still kept
  // and mapped.
  state.regions.push_back(region);
  const bool clipped = qm::truthy(qm::find_key(region, "clipped"));
  if (clipped) state.clipped.push_back(v.who);
  hardware::emit({{"type", "capture_progress"},
                  {"current", v.number},
                  {"total", v.total},
                  {"note_name", v.label},
                  {"velocity", v.velocity},
                  {"peak_db", peak},
                  {"clipped", clipped}});
  // wait_gap reads this to judge when the instrument has faded, so it is set before the outcome
  // Written is returned.
  state.take_noise_floor_db = qm::strict_real(record["noise_floor_db"]);
  if (clipped && s.stop_on_clip) {
    state.aborted_reason = v.who + " clipped and Stop On Clip is enabled.";
    return TakeOutcome::Stop;
  }
  return TakeOutcome::Written;
}

// The wait after a written take: the fixed gap, then while the instrument
// still sounds, 100 ms slices up to the longest gap. False when a cancel
// ended the fixed gap.
bool wait_gap(const RunSettings& s, RunState& state, CaptureRig& rig, const qm::Event& cancel_event) {
  if (_wait(s.note_gap_ms / 1000.0, &cancel_event)) {
    state.cancelled = true;
    return false;
  }
  if (s.adaptive_decay) {
    // The fixed gap counts towards the longest one: with 400 and 3000 ms, at most 26 slices of 100
    // ms follow.
    for (double waited = s.note_gap_ms; waited < s.max_gap_ms; waited += GAP_SLICE_MS) {
      // With a floor of -72 dBFS the next note may start once the input is at or below -60. Before
      // the first written take the floor is -90, so the limit is -78.
      if (rig.live_level_db(GAP_SLICE_MS / 1000.0) <= state.take_noise_floor_db + GAP_QUIET_ABOVE_FLOOR_DB) break;
      if (cancel_event.is_set()) {
        // Still goes on to the controller message below and returns true; the caller notices the
        // cancel at its next check.
        state.cancelled = true;
        break;
      }
    }
  }
  // All Sound Off takes precedence when both settings are on, and a single message is sent.
  if (s.silence_between_notes) {
    rig.cc(CC_ALL_SOUND_OFF, 0);
  } else if (s.all_notes_off_between) {
    rig.cc(CC_ALL_NOTES_OFF, 0);
  }
  return true;
}

// What the end names besides the run's own warnings: the keys that never
// sounded and the takes that clipped.
void name_lost_takes(RunState& state) {
  const auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  std::vector<std::string> dead;
  // A key that was silent at one velocity but sounded at another, or has a kept take, is not
  // listed.
  for (std::int64_t note : state.silent_notes)
    if (state.sounding_notes.count(note) == 0) dead.push_back(midi_note_to_name(note));
  if (!dead.empty())
    warn(state, "No audio returned for " + std::to_string(dead.size()) + " key(s): " + joined(dead) +
                    ". The instrument may not sound on them, or they were not played.");
  if (!state.clipped.empty())
    warn(state, std::to_string(state.clipped.size()) + " take(s) clipped: " + joined(state.clipped) +
                    ". Lower the instrument's output or the input level and record them again.");
}

// The instrument files of the takes so far; a failure is reported and the
// SFZ path stays the output folder.
std::string write_instrument_files(const RunSettings& s, RunState& state, int sample_rate) {
  try {
    return write_capture_project_files(s.output_dir.string(), s.project_name, state.regions, sample_rate,
                                       s.channel_mode);
  } catch (const std::exception& e) {
    const std::string text = std::string("Failed to write project files: ") + e.what();
    hardware::log(text);
    // run_capture recognises the failure by the longer warnings list, so this entry must be added
    // whenever the files could not be written.
    state.warnings.push_back(text);
    return s.output_dir.string();
  }
}

}  // namespace

// The opener for real devices. max_seconds is handed on to open_rig, and the returned object
// releases the devices when it is destroyed.
std::unique_ptr<CaptureRig> open_capture_rig(const Json& hardware, double max_seconds, const Announcer& announce) {
  return std::make_unique<RealCaptureRig>(open_rig(hardware, max_seconds, announce));
}

// Returns 0 when a completion record was sent, even for a partial or cancelled run, and 1 after a
// capture_error. Bad plan types and a folder that cannot be made are thrown before a device is
// opened.
int run_capture(const Json& plan, qm::Event& cancel_event, const CaptureRigOpener& open) {
  const Json* hw_value = qm::find_key(plan, "hardware");
  // A missing or null "hardware" gives an empty record, and the defaults apply. Another value that
  // is neither a record nor falsy is refused just below.
  const Json hw = hw_value != nullptr && hw_value->is_object() ? *hw_value : Json::object();
  if (hw_value != nullptr && qm::truthy(*hw_value) && !hw_value->is_object())
    throw qm::TypeError("hardware must be a record, not " + qm::value_repr(*hw_value));
  const Json jobs = qm::value_or(plan, "jobs", Json::array());
  if (!jobs.is_array()) throw qm::TypeError("jobs must be a list, not " + qm::value_repr(jobs));
  if (jobs.empty()) {
    hardware::emit({{"type", "capture_error"}, {"error", "The sampling plan is empty."}});
    return 1;
  }
  const RunSettings s = read_settings(plan, hw);
  try {
    // Checked here although the file writer checks it again: a bad name should not come to light
    // after the whole range has been played.
    check_capture_project_name(s.project_name);
  } catch (const std::exception& e) {
    hardware::emit({{"type", "capture_error"}, {"error", e.what()}});
    return 1;
  }
  std::error_code ec;
  fs::create_directories(s.samples_dir, ec);
  if (ec) qm::throw_os_error(ec.value(), s.samples_dir);

  // With the defaults this is 0.3 + 6.0 + 1.5 + 5.0 = 12.8 seconds for a note.
  const double per_note_seconds = s.pre_roll_ms / 1000.0 + s.sustain_s + s.release_s + TAKE_HEADROOM_S;
  RunState state;
  // A copy, because process_take fills it while the settings stay constant.
  std::optional<double> measured_latency_ms = s.measured_latency_ms;
  const std::int64_t total = static_cast<std::int64_t>(jobs.size());

  std::unique_ptr<CaptureRig> rig;
  int status = 1;
  try {
    Json rig_cfg = hw;
    // The plan's rate replaces one given in the hardware record. What counts afterwards is the
    // rate the opened rig reports.
    rig_cfg["sample_rate"] = s.sample_rate;
    rig = open(rig_cfg, per_note_seconds,
               [](const std::string& stage, const std::string& message) { hardware::log_stage(stage, message); });
    const int rate = rig->sample_rate();
    const double device_rate = rig->device_default_sample_rate();
    // A device rate of 0 skips the comparison, and a difference of up to 1 Hz is ignored.
    if (device_rate != 0.0 && std::abs(device_rate - rate) > 1.0) {
      warn(state, "Recording at " + std::to_string(rate) + " Hz on a device whose native rate is " +
                      whole_hz(device_rate) + " Hz \u2014 the system is resampling.");
    }
    const Json program = value_default(hw, "program_change", nullptr);
    if (!program.is_null()) {
      rig->program_change(program, value_default(hw, "bank_msb", nullptr), value_default(hw, "bank_lsb", nullptr));
      // Gives the instrument time to load the sound before the first note. A cancel cuts the wait
      // short and is then caught at the top of the job loop.
      _wait(s.patch_settle_ms / 1000.0, &cancel_event);
    }
    rig->reset_controllers(value_default(hw, "reset_pedals_on_start", true),
                           value_default(hw, "reset_pitch_bend_on_start", true),
                           value_default(hw, "reset_all_controllers_on_start", false));
    // The rig counts MIDI channels from 0 and people count them from 1, hence the added one.
    hardware::log_stage("ready", "MIDI out '" + rig->port_name() + "' ch " + std::to_string(rig->channel() + 1) +
                                     " \u2192 input '" + rig->device_name() + "' @ " + std::to_string(rate) + " Hz. " +
                                     std::to_string(total) + " samples.");

    const std::string identity = plan_identity(plan);
    std::set<std::string> earlier;
    // Must come before start_run_record, which overwrites the old record with this run's identity.
    // The other way round, the folder would always look like one to resume, and takes of a
    // different plan could be kept.
    if (resumes_stopped_run(s.output_dir, identity)) earlier = earlier_takes(s.samples_dir);
    start_run_record(s.output_dir, identity);
    std::size_t kept_count = 0;
    // The takes this road records (legato jobs are not its own).
    std::int64_t asked = 0;
    for (std::int64_t i = 0; i < total; ++i) {
      const Json& job = jobs[static_cast<std::size_t>(i)];
      if (cancel_event.is_set()) {
        state.cancelled = true;
        break;
      }
      // Skipped jobs keep their place in the numbering, so the numbers in the progress records can
      // jump.
      if (qm::find_key(job, "kind") != nullptr && job["kind"] == "legato") continue;
      ++asked;
      JobValues v;
      v.number = i + 1;
      v.total = total;
      v.note = job_int(job, {"note", "root_key"}, 60);
      v.velocity = job_int(job, {"velocity", "capture_velocity"}, 100);
      const Json label = value_default(job, "label", nullptr);
      v.label = qm::truthy(label) ? text_of(label) : midi_note_to_name(v.note);
      v.who = v.label + " v" + std::to_string(v.velocity);
      if (std::optional<Json> kept = kept_take(s, job, v, rate, earlier)) {
        ++kept_count;
        // Marks the key as sounding without playing it, so that a silent velocity recorded later
        // does not get the key listed as dead.
        state.sounding_notes.insert(v.note);
        if (qm::truthy(qm::find_key(*kept, "clipped"))) state.clipped.push_back(v.who);
        hardware::emit({{"type", "capture_progress"},
                        {"current", v.number},
                        {"total", v.total},
                        {"note_name", v.label},
                        {"velocity", v.velocity},
                        {"peak_db", value_default(*kept, "peak_db", -90.0)},
                        {"clipped", qm::truthy(qm::find_key(*kept, "clipped"))}});
        state.regions.push_back(std::move(*kept));
        // Nothing was played for a kept take, so there is no gap to wait for.
        continue;
      }
      hardware::log("Recording " + v.who + " (" + std::to_string(v.number) + "/" + std::to_string(total) + ")\u2026");

      NoteTiming timing;
      timing.note = v.note;
      timing.velocity = v.velocity;
      timing.sustain_s = s.sustain_s;
      timing.release_s = s.release_s;
      timing.pre_roll_ms = s.pre_roll_ms;
      auto [take, note_on_frame] = rig->record_note(timing, cancel_event);
      if (rig->take_disturbed() && !cancel_event.is_set()) {
        // Frames lost mid-take leave a step in the waveform that no later
        // step can mend: the note is played again once, after the gap that
        // lets it ring out, and named if the second take is no cleaner.
        hardware::log(v.who + ": the audio input lost frames during the take (an audio server xrun or an " +
                      "input overflow); recording it again.");
        if (!wait_gap(s, state, *rig, cancel_event)) break;
        // Replaces both the audio and its note-on frame, as the second recording has its own
        // timing. The first take is dropped even if this one is disturbed too.
        std::tie(take, note_on_frame) = rig->record_note(timing, cancel_event);
        if (rig->take_disturbed())
          warn(state, v.who + " was recorded across lost audio input twice (an audio server xrun or an input " +
                          "overflow): it may hold a click. Record it again with the machine less loaded.");
      }
      const TakeOutcome outcome =
          process_take(s, state, measured_latency_ms, *rig, cancel_event, job, v, take, note_on_frame);
      if (outcome == TakeOutcome::Stop) break;
      // No wait after the last job of the plan or after a take that gave no file.
      if (outcome == TakeOutcome::Next || v.number == total) continue;
      if (!wait_gap(s, state, *rig, cancel_event)) break;
    }
    // Also catches a cancel that arrived after the last check in the loop, so that the closing
    // record reports it.
    if (cancel_event.is_set()) state.cancelled = true;
    if (kept_count != 0)
      hardware::log(std::to_string(kept_count) + " takes of an earlier run kept; the others were recorded.");
    name_lost_takes(state);

    std::string sfz_path = s.output_dir.string();
    bool files_failed = false;
    if (!state.regions.empty()) {
      // write_instrument_files reports failure through a new warning, so the count before the call
      // tells whether it worked.
      const std::size_t before = state.warnings.size();
      sfz_path = write_instrument_files(s, state, rate);
      files_failed = state.warnings.size() != before;
    }
    // Reached its end: a later run into this folder starts anew.
    if (!state.cancelled && !state.aborted_reason) end_run_record(s.output_dir);
    // Three endings: an abort without takes is an error with its reason, a run that asked for
    // takes and got none is an error with the warnings, and the rest completes. A cancelled run
    // without takes therefore completes, marked partial.
    if (state.aborted_reason && state.regions.empty()) {
      hardware::emit({{"type", "capture_error"}, {"error", *state.aborted_reason}});
      status = 1;
    } else if (state.regions.empty() && asked > 0 && !state.cancelled) {
      // A run that recorded no take made no instrument: never a success.
      std::string error = "No take was recorded.";
      for (const std::string& w : state.warnings) error += " " + w;
      hardware::emit({{"type", "capture_error"}, {"error", error}});
      status = 1;
    } else {
      // Put at the front so that the MAX_WARNINGS limit cannot cut off the reason the run stopped.
      if (state.aborted_reason) state.warnings.insert(state.warnings.begin(), *state.aborted_reason);
      Json warnings = Json::array();
      for (std::size_t w = 0; w < state.warnings.size() && w < MAX_WARNINGS; ++w) warnings.push_back(state.warnings[w]);
      // Compared with all jobs of the plan: 10 jobs with 9 regions make a partial result, whatever
      // became of the tenth.
      const bool partial = state.aborted_reason.has_value() || state.cancelled ||
                           static_cast<std::int64_t>(state.regions.size()) < total || files_failed;
      Json complete = Json::object();
      complete["type"] = "capture_complete";
      complete["sfz_path"] = sfz_path;
      complete["regions"] = state.regions;
      complete["samples"] = state.regions;
      complete["layers"] = layer_names();
      complete["success"] = true;
      complete["partial"] = partial;
      complete["cancelled"] = state.cancelled;
      complete["warnings"] = std::move(warnings);
      complete["silent_count"] = state.silent_total;
      complete["failed_jobs"] = state.failed_jobs;
      hardware::emit(complete);
      status = 0;
    }
  } catch (const std::exception& e) {
    // What was written stays mapped, even though the run failed.
    if (!state.regions.empty())
      write_instrument_files(s, state, rig ? rig->sample_rate() : static_cast<int>(s.sample_rate));
    // An AudioInputError is shown as its plain sentence; other failures get their kind in front.
    const std::string error = dynamic_cast<const AudioInputError*>(&e) != nullptr ? std::string(e.what())
                                                                                  : failure_summary_line(e);
    // A failure while sending must not escape from here, or the report below and the release of
    // the rig at the end would be skipped.
    try {
      hardware::emit({{"type", "capture_error"}, {"error", error}});
    } catch (...) {
    }
    std::cerr << "[HARDWARE] " << failure_report(e) << std::flush;
    status = 1;
  } catch (...) {
    // For a thrown value that is no std::exception: the devices are released at once, and the
    // caller gets it unchanged.
    if (rig) rig->finish();
    throw;
  }
  // Both the normal and the failed ending pass here, after the last record has been sent. The rig
  // is null when opening it failed.
  if (rig) rig->finish();
  return status;
}

}  // namespace qm::sampling
