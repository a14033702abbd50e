/*
 * Reads a payload into the settings of a sampling run or of a shard.
 * SamplingSettings::from_payload passes one struct through a row of readers, and small helpers
 * decide what an absent, null or empty value means. Most bad values throw while reading, but the
 * settle time and most MIDI values keep their failure inside a DeferredValue. The MIDI settings
 * can be written back into a record, where a failed value appears as it was given. A shard first
 * checks its own legato pairs or job list and then reads the same payload through the general
 * reader.
 */
#include "sampling/engine/sampling_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/packed_integers.hpp"
#include "common/text.hpp"
#include "sampling/engine/sample_plugin.hpp"
#include "sampling/engine/render_offline.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {

namespace {

std::string text_value(const Json& v) { return v.is_string() ? v.get<std::string>() : value_text(v); }

// "default D" conversions: D only when the key is absent.
std::int64_t int_default(const Json& payload, std::string_view key, std::int64_t fallback) {
  // A null that is present is not replaced by the fallback; it goes to strict_int like any other
  // value.
  return strict_int(value_default(payload, key, fallback));
}
// An optional integer that may come as null: null keeps the default.
std::int64_t optional_int_default(const Json& payload, std::string_view key, std::int64_t fallback) {
  const Json* value = find_key(payload, key);
  return value == nullptr || value->is_null() ? fallback : strict_int(*value);
}
double real_default(const Json& payload, std::string_view key, double fallback) {
  return strict_real(value_default(payload, key, fallback));
}
bool flag_default(const Json& payload, std::string_view key, bool fallback) {
  return truthy(value_default(payload, key, fallback));
}
// "or D" conversions: D whenever the value is empty.
std::int64_t int_or(const Json& payload, std::string_view key, std::int64_t fallback) {
  const Json* v = find_key(payload, key);
  // An explicit 0 counts as empty too, so it gives the fallback just as an absent key does.
  return truthy(v) ? strict_int(*v) : fallback;
}
std::optional<std::string> text_when_truthy(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  // Empty text becomes nullopt, which lets callers chain value_or with their own default.
  if (!truthy(v)) return std::nullopt;
  return text_value(*v);
}
std::optional<bool> flag_when_given(const Json& payload, std::string_view key) {
  const Json* v = find_key(payload, key);
  // An absent key stays apart from false, so the settings can tell "not stated" from "no". A null
  // that is present reads as false.
  if (v == nullptr) return std::nullopt;
  return truthy(*v);
}

std::string last_path_component(const std::string& path) {
  // Trailing slashes go first, otherwise the name would come out empty: "/x/Synth.vst3/" gives
  // "Synth.vst3".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Unreadable input counts as 0 instead of failing the payload, unlike the integer helpers above.
std::int64_t ParallelRequest::count_of(const Json& raw) {
  if (raw.is_null()) return 0;
  try {
    if (raw.is_boolean()) return raw.get<bool>() ? 1 : 0;
    if (raw.is_number_float()) {
      double d = raw.get<double>();
      // Fractions are cut towards zero, so 3.9 gives 3. NaN and infinity have no integer value to
      // cast to and give 0.
      return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
    }
    // Text that strict_int refuses throws, and the empty handler below lets it fall through to 0.
    if (raw.is_number() || raw.is_string()) return strict_int(raw);
  } catch (const std::exception&) {
  }
  return 0;
}

namespace {

void read_target(SamplingSettings& s, const Json& payload) {
  // The path is kept as given, with its text form beside it. The text form is empty when the path
  // is, and read_report later tests for that.
  s.path = value_default(payload, "path", nullptr);
  s.plugin_path = truthy(s.path) ? text_value(s.path) : "";
  s.output_dir = text_value(value_default(payload, "output_dir", ""));
  s.project_name = text_value(value_default(payload, "project_name", ""));
  s.sample_rate = int_default(payload, "sample_rate", 48000);
  // Every take allocates its whole length at this rate: an absurd rate fails
  // each job with an allocation error instead of once, here.
  if (s.sample_rate > MAX_SAMPLE_RATE) {
    throw ValueError(
        fmt::format("sample_rate {} is above the highest supported rate of {} Hz", s.sample_rate, MAX_SAMPLE_RATE));
  }
  s.blocksize = int_or(payload, "blocksize", 0);
  s.take_watchdog_s = real_default(payload, "take_watchdog_s", DEFAULT_TAKE_WATCHDOG_S);
  // The finite test is needed for NaN, which `<= 0.0` alone would let through.
  if (!std::isfinite(s.take_watchdog_s) || s.take_watchdog_s <= 0.0)
    throw ValueError("take_watchdog_s must be a positive number of seconds");
}

void read_takes_and_legato(SamplingSettings& s, const Json& payload) {
  // Stored as given; clamping and merging of layers happen on the payload's own list in read_plan.
  s.velocities = value_or(payload, "velocities", Json::array({127}));
  s.round_robins = int_default(payload, "round_robins", 1);
  s.sustain_time = real_default(payload, "sustain_time", 1.0);
  s.release_time = real_default(payload, "release_time", 0.5);
  s.add_release = flag_default(payload, "add_release", true);
  s.capture_legato_up = flag_default(payload, "capture_legato_up", false);
  s.capture_legato_down = flag_default(payload, "capture_legato_down", false);
  // For the three legato numbers an explicit null means the default, whereas a null in
  // round_robins above goes to strict_int.
  s.legato_pre_trigger_ms = optional_int_default(payload, "legato_pre_trigger_ms", 200);
  s.legato_overlap_ms = optional_int_default(payload, "legato_overlap_ms", 60);
  s.legato_source_velocity = optional_int_default(payload, "legato_source_velocity", 1);
  s.legato_add_release = flag_default(payload, "legato_add_release", false);
}

void read_report(SamplingSettings& s, const Json& payload) {
  s.plugin_state_size = int_or(payload, "plugin_state_size", 0);
  // Falls back to the last part of the plugin path, so read_target must have run before. Without a
  // path the name is "plugin".
  s.active_plugin_name = text_when_truthy(payload, "active_plugin_name")
                             .value_or(last_path_component(s.plugin_path.empty() ? "plugin" : s.plugin_path));
  s.live_instance_id = text_when_truthy(payload, "live_instance_id").value_or("unknown");
  s.current_state_hash = text_when_truthy(payload, "current_state_hash").value_or("unknown");
  s.initial_state_hash = text_when_truthy(payload, "initial_state_hash").value_or("unknown");
  s.plugin_reloaded_before_render = flag_when_given(payload, "plugin_reloaded_before_render");
  s.plugin_reset_before_render = flag_default(payload, "plugin_reset_before_render", false);
  s.using_initial_state = flag_when_given(payload, "using_initial_state");
  s.render_path = text_when_truthy(payload, "render_path");
  s.current_gui_edited_instance_used = flag_when_given(payload, "current_gui_edited_instance_used");
  s.force_raw_state_sync = truthy(find_key(payload, "force_raw_state_sync"));
  // A bad settle time must not stop the reading of the other settings, so the exception is caught
  // and stored in place of the value.
  try {
    const Json* settle = find_key(payload, "settle_time_ms");
    // Empty values, an explicit 0 among them, become nullopt, the same as an absent key.
    s.settle_time_ms = DeferredValue<std::optional<double>>(truthy(settle) ? std::optional<double>(strict_real(*settle))
                                                                           : std::nullopt);
  } catch (const std::exception&) {
    s.settle_time_ms = DeferredValue<std::optional<double>>::failed(std::current_exception());
  }
}

void read_shared(SamplingSettings& s, const Json& payload) {
  s.bit_depth = text_value(value_default(payload, "bit_depth", "24"));
  s.channels = normalize_channel_mode(value_default(payload, "channels", "Auto"));
  s.trim_silence = flag_default(payload, "trim_silence", false);
  s.trim_threshold = real_default(payload, "trim_threshold", -60.0);
  s.use_zero = flag_default(payload, "use_zero", false);
  s.input_gain_db = real_default(payload, "input_gain_db", 0.0);
  s.plugin_state = value_default(payload, "plugin_state", nullptr);
  s.midi = MidiPerformanceSettings::from_payload(payload);
  s.replace_existing = flag_default(payload, "replace_existing", false);
}

void read_plan(SamplingSettings& s, const Json& payload) {
  // Building the jobs also validates the plan: wrong kinds of zones, velocities or precomputed
  // jobs throw here and end the reading.
  s.jobs = build_sampling_jobs(payload);
  const std::string mode = text_value(value_or(payload, "mode", "automatic"));
  // Only the automatic grid uses the velocity layers, so precomputed jobs and other modes get no
  // warning about merged ones.
  if (mode == "automatic" && !truthy(find_key(payload, "precomputed_jobs"))) {
    static const Json none;
    const Json* velocities = find_key(payload, "velocities");
    // The layers are worked out again here because build_sampling_jobs returns only the jobs and
    // not how many layers were merged.
    VelocityLayers layers = layer_velocities(velocities != nullptr ? *velocities : none);
    // For velocities [0, 1, 200] the clamped values are 1, 1 and 127: one layer is merged and the
    // warning lists "1, 127".
    if (layers.merged > 0) {
      std::string kept;
      for (std::int64_t v : layers.layers) kept += (kept.empty() ? "" : ", ") + std::to_string(v);
      s.warnings.push_back(
          fmt::format("Velocities repeat after clamping to 1..127: {} duplicate layer(s) merged; layers rendered at {}",
                      layers.merged, kept));
    }
  }
  s.skip_job_keys = skip_set(find_key(payload, "skip_job_keys"));
  s.skip_legato_pairs = skip_set(find_key(payload, "skip_legato_pairs"));
}

void read_sustain(SamplingSettings& s, const Json& payload) {
  s.start_note = int_or(payload, "start_note", 36);
  s.end_note = int_or(payload, "end_note", 84);
  s.step_size = int_or(payload, "step_size", 6);
  const Json loop_mode = value_default(payload, "auto_loop_mode", "None");
  // A value that is not text gives an empty mode, which differs from the "None" of an absent key.
  s.auto_loop_mode = loop_mode.is_string() ? loop_mode.get<std::string>() : "";
  s.auto_loop_start_pct = real_default(payload, "auto_loop_start_pct", 40.0);
  s.auto_loop_end_pct = real_default(payload, "auto_loop_end_pct", 90.0);
  s.loop_crossfade_pct = real_default(payload, "loop_crossfade_pct", 20.0);
  s.one_shot = flag_default(payload, "one_shot", false);
  s.auto_tail_detect = flag_default(payload, "auto_tail_detect", true);
  // Read leniently: an unreadable tail length becomes 0.0, while an unreadable loop percentage
  // above throws.
  s.max_tail_seconds = safe_float_parse(value_default(payload, "max_tail_seconds", nullptr), 0.0);
  s.mode = text_value(value_or(payload, "mode", "automatic"));
  s.sampling_plan = value_default(payload, "sampling_plan", nullptr);
  const Json style = value_or(payload, "naming_style", "project_note_vel");
  // A style that is not text falls back to the project style; it is not turned into its text form.
  s.naming_style = style.is_string() ? style.get<std::string>() : "project_note_vel";
  s.kontakt_loop_capture = value_default(payload, "kontakt_loop_capture", nullptr);
}

}  // namespace

namespace {

// The conversion error is kept with the value, so one bad MIDI field does not stop the payload
// from being read. Null, like an absent key, means the field is not set.
DeferredValue<std::optional<int>> midi_value(const Json& payload, std::string_view key) {
  return DeferredValue<std::optional<int>>::of(value_default(payload, key, nullptr), [](const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<int>(static_cast<int>(strict_int(v)));
  });
}

// Null and an absent key both give the fallback, so the result needs no optional.
DeferredValue<int> midi_number(const Json& payload, std::string_view key, int fallback) {
  return DeferredValue<int>::of(value_default(payload, key, fallback), [fallback](const Json& v) {
    return v.is_null() ? fallback : static_cast<int>(strict_int(v));
  });
}

template <class T, class Typed>
void write_deferred(Json& record, std::string_view key, const DeferredValue<T>& value, Typed typed) {
  // A value that failed to convert is written back exactly as it came, so a later reader of the
  // record meets the same input and not a substitute. get() is called only when no failure is
  // held.
  if (const Json* given = value.failed_given()) {
    record[std::string(key)] = *given;
  } else {
    record[std::string(key)] = typed(value.get());
  }
}

Json optional_json(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

MidiPerformanceSettings MidiPerformanceSettings::from_payload(const Json& payload) {
  MidiPerformanceSettings m;
  m.keyswitch_note = midi_value(payload, "keyswitch_note");
  m.keyswitch_velocity = midi_number(payload, "keyswitch_velocity", 100);
  m.keyswitch_hold_notes = DeferredValue<std::vector<int>>::of(value_default(payload, "keyswitch_hold_notes", nullptr),
                                                               [](const Json& v) { return hold_notes_from(v); });
  m.articulation_cc = midi_value(payload, "articulation_cc");
  m.articulation_cc_value = midi_value(payload, "articulation_cc_value");
  m.articulation_program = midi_value(payload, "articulation_program");
  m.midi_channel = midi_number(payload, "midi_channel", 0);
  // The 200 stands twice because value_default covers only an absent key; the lambda covers an
  // explicit null.
  m.pre_roll_ms = DeferredValue<double>::of(value_default(payload, "pre_roll_ms", 200),
                                            [](const Json& v) { return v.is_null() ? 200.0 : strict_real(v); });
  // Tempo is the one field here that is not deferred: it is converted at once to a plain number.
  m.tempo = offline_clock_tempo(value_default(payload, "tempo", nullptr));
  return m;
}

// Uses the same keys as from_payload, so a record written here can be read back by it.
void MidiPerformanceSettings::write_to(Json& record) const {
  write_deferred(record, "keyswitch_note", keyswitch_note, optional_json);
  write_deferred(record, "keyswitch_velocity", keyswitch_velocity, [](int v) { return Json(v); });
  // An empty list is written as null, the value from_payload also assumes for an absent key.
  write_deferred(record, "keyswitch_hold_notes", keyswitch_hold_notes,
                 [](const std::vector<int>& notes) { return notes.empty() ? Json(nullptr) : Json(notes); });
  write_deferred(record, "articulation_cc", articulation_cc, optional_json);
  write_deferred(record, "articulation_cc_value", articulation_cc_value, optional_json);
  write_deferred(record, "articulation_program", articulation_program, optional_json);
  write_deferred(record, "midi_channel", midi_channel, [](int v) { return Json(v); });
  write_deferred(record, "pre_roll_ms", pre_roll_ms, [](double v) { return Json(v); });
  // A tempo that is not above 0 stands for no tempo and is written as null.
  record["tempo"] = tempo > 0.0 ? Json(tempo) : Json(nullptr);
}

ParallelRequest ParallelRequest::from_payload(const Json& payload) {
  ParallelRequest r;
  const Json* veto = find_key(payload, "parallel_render");
  // Only an explicit boolean false vetoes; 0, null or the text "false" do not.
  r.vetoed = veto != nullptr && veto->is_boolean() && !veto->get<bool>();
  const Json* workers = find_key(payload, "parallel_render_workers");
  // An empty worker count leaves the member's default, and an unreadable one becomes 0 through
  // count_of.
  if (truthy(workers)) r.workers = count_of(*workers);
  return r;
}

// The order of the members must match the entries of skip_set, since both make the same key type.
// A job with note 60, velocity 100 and no "rr" gives {60, 100, 0}, equal to the key read from the
// entry [60, 100, 0].
JobKey job_key(const Json& job) {
  const Json* rr = find_key(job, "rr");
  return {strict_int(value_default(job, "note", nullptr)), strict_int(value_default(job, "velocity", nullptr)),
          rr == nullptr || rr->is_null() ? 0 : strict_int(*rr)};
}

std::vector<JobKey> skip_set(const Json* entries) {
  std::vector<JobKey> out;
  // Any empty value passes as an empty list, so the type check below is met only by values with
  // content.
  if (entries == nullptr || !truthy(*entries)) return out;
  if (!entries->is_array()) throw TypeError("skip list must be a list of [a, b, c] entries");
  for (const Json& entry : *entries) {
    if (!entry.is_array()) throw TypeError("skip entry must be a list, got " + value_repr(entry));
    std::vector<std::int64_t> members;
    // Members are converted before the length is looked at, so an unreadable member throws even in
    // an entry that would be dropped.
    for (const Json& m : entry) members.push_back(strict_int(m));
    // Entries of another length can never match a key; they are kept out.
    if (members.size() == 3) out.push_back({members[0], members[1], members[2]});
  }
  return out;
}

SamplingSettings SamplingSettings::from_payload(const Json& payload) {
  SamplingSettings s;
  // The whole payload is kept beside the typed fields.
  s.record = payload;
  // Must come before read_report, which takes its fallback plugin name from the path read here.
  read_target(s, payload);
  read_takes_and_legato(s, payload);
  read_report(s, payload);
  read_shared(s, payload);
  read_plan(s, payload);
  read_sustain(s, payload);
  s.parallel = ParallelRequest::from_payload(payload);
  const Json* capture = find_key(payload, "state_capture_time");
  s.state_capture_time = truthy(capture) ? strict_real(*capture) : 0.0;
  return s;
}

ShardSettings ShardSettings::from_payload(const Json& payload) {
  ShardSettings s;
  // A legato record that is not null takes precedence: "precomputed_jobs" is then neither required
  // nor copied into the shard's own list.
  if (const Json* legato = find_key(payload, "legato"); legato != nullptr && !legato->is_null()) {
    // A legato value that is no record leaves `pairs` null and so fails with the same message as
    // an empty list.
    const Json* pairs = legato->is_object() ? find_key(*legato, "pairs") : nullptr;
    if (pairs == nullptr || !pairs->is_array() || pairs->empty()) throw ValueError("Shard payload has no legato pairs");
    s.legato = *legato;
  } else {
    // Read in place: the list is every job of the round, and a copy of it
    // is what the shard would pay before its first take.
    const Json* jobs = find_key(payload, "precomputed_jobs");
    // truthy comes first because it also covers an absent key, where `jobs` is null and must not
    // be dereferenced.
    if (!truthy(jobs) || !jobs->is_array()) throw ValueError("Shard payload has no precomputed_jobs");
    s.precomputed_jobs.assign(jobs->begin(), jobs->end());
  }
  if (const Json* file = find_key(payload, "plugin_state_file"); truthy(file)) s.plugin_state_file = value_text(*file);
  if (const Json* c = find_key(payload, "cancel_file"); truthy(c)) s.cancel_file = value_text(*c);
  s.private_output = truthy(find_key(payload, "private_output"));
  // Comes last, so a shard without work is refused before the general reading. That reading
  // includes read_plan, which builds a job list from the payload for a legato shard too.
  s.sampling = SamplingSettings::from_payload(payload);
  return s;
}

}  // namespace qm::sampling
