/*
 * Renders one sampling batch described by a JSON payload and hands back its regions, layers and
 * instrument file path. The entry point sets up a MIDI clock from the tempo and then runs a body
 * that checks the instrument state, plans jobs, renders the sustain layer in parallel or serially,
 * renders legato up and down, and organises and writes the results. Settings common to the runs
 * are gathered once and laid into the parameters of each run. Progress, logs and the closing
 * record go out through the emit callback while failures and warnings collect in lists owned by
 * the body. Rendering failures of single jobs and a failed write of the project files do not end
 * the batch; they mark it as partial.
 */
#include "sampling/sampling_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "sampling/legato_pairs.hpp"
#include "sampling/region_organise.hpp"
#include "sampling/sampling_jobs.hpp"
#include "sampling/sampling_parallel.hpp"
#include "sampling/sfz_text.hpp"
#include "sampling/envelope.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

// Counts from the system clock's epoch, so a start time handed in through options.t_worker_start
// must be on the same scale for the subtraction to mean anything.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

void stderr_line(const std::string& line) {
  std::cerr << line << '\n';
  // Flushing after each line lets a parent process that reads the stream see the message at once.
  std::cerr.flush();
}

Json log_record(const std::string& message) {
  Json r = Json::object();
  r["type"] = "log";
  r["message"] = message;
  return r;
}

// An unset variable gives nullopt, while a variable set to nothing gives an empty string; the
// settle time lookup tells the two apart from a real value by testing for empty as well.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::int64_t elapsed_ms(double start) { return static_cast<std::int64_t>((wall_seconds() - start) * 1000.0); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

// A string is taken as it stands; any other JSON kind goes through value_text, so a payload may
// give such a setting as a number or as text.
std::string text_value(const Json& v) { return v.is_string() ? v.get<std::string>() : value_text(v); }

// A key that is present but falsy gets the fallback too, not only a missing one. Use value_default
// instead where an explicit falsy value has to survive.
Json truthy_or(const Json& payload, std::string_view key, const Json& fallback) {
  const Json* v = find_key(payload, key);
  return v != nullptr && truthy(*v) ? *v : fallback;
}

std::int64_t int_default(const Json& payload, std::string_view key, std::int64_t fallback) {
  return strict_int(value_default(payload, key, fallback));
}
double real_default(const Json& payload, std::string_view key, double fallback) {
  return strict_real(value_default(payload, key, fallback));
}
bool flag_default(const Json& payload, std::string_view key, bool fallback) {
  return truthy(value_default(payload, key, fallback));
}
// Unlike int_default, a falsy value counts as not given, so it can't override the fallback.
std::int64_t int_or(const Json& payload, std::string_view key, std::int64_t fallback) {
  const Json* v = find_key(payload, key);
  return v != nullptr && truthy(*v) ? strict_int(*v) : fallback;
}

// Trailing slashes are dropped first, so "/a/b/" becomes "/a/b" and yields "b". The size test
// leaves a lone "/" in place, which then yields an empty string. A path without a slash is
// returned whole.
std::string last_path_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The shared settings of every sampling call of the batch, laid into the
// run's parameters.
struct SharedSettings {
  // Borrowed from the instrument; this struct neither creates nor frees it.
  RenderTarget* plugin = nullptr;
  std::int64_t latency = 0;
  bool restored = false;
  std::string output_dir;
  std::string project_name;
  std::int64_t sample_rate = 48000;
  Json bit_depth;
  Json channels;
  bool trim_silence = false;
  double trim_threshold = -60.0;
  bool use_zero = false;
  double input_gain_db = 0.0;
  // Kept as JSON because the two outputs treat it differently: apply passes on only a non-empty
  // string, while as_record copies whatever is here.
  Json plugin_state;
  MidiPerformanceSettings midi;
  bool replace_existing = false;
  PerfCallback perf_log;
  // Set to a lambda that refers to the cancel object local to the batch body, so copies of it must
  // not be called after that body returns.
  std::function<bool()> should_cancel;

  // Fills in the part of the parameters that does not depend on the run. Call it on fresh
  // parameters before setting the run's own fields. A setting that legato needs as well has to be
  // added to as_record too.
  void apply(SamplePluginParams& p) const {
    p.plugin = plugin;
    p.plugin_latency_samples = latency;
    p.plugin_state_restored = restored;
    p.output_dir = output_dir;
    p.project_name = project_name;
    p.sample_rate = sample_rate;
    p.bit_depth = bit_depth;
    p.channels = channels;
    p.trim_silence = trim_silence;
    p.trim_threshold = trim_threshold;
    p.use_zero = use_zero;
    p.input_gain_db = input_gain_db;
    // A null, a non-string or an empty string leaves the field at its own default.
    if (plugin_state.is_string() && !plugin_state.get<std::string>().empty()) {
      p.plugin_state = plugin_state.get<std::string>();
    }
    // Fixed for the batch rather than read from the payload: the layers are combined first and the
    // project files written once at the end, so a single run must return its regions and not write
    // files of its own.
    p.preserve_plugin_state = true;
    p.write_project_files = false;
    p.return_regions = true;
    midi.apply(p);
    p.perf_callback = perf_log;
    p.should_cancel = should_cancel;
    p.replace_existing = replace_existing;
  }

  // JSON twin of apply, used for the legato calls. The instrument pointer and the callbacks have
  // no JSON form, so LegatoCall carries them in fields beside this record.
  Json as_record() const {
    Json r = Json::object();
    r["plugin_latency_samples"] = latency;
    r["plugin_state_restored"] = restored;
    r["output_dir"] = output_dir;
    r["project_name"] = project_name;
    r["sample_rate"] = sample_rate;
    r["bit_depth"] = bit_depth;
    r["channels"] = channels;
    r["trim_silence"] = trim_silence;
    r["trim_threshold"] = trim_threshold;
    r["use_zero"] = use_zero;
    r["input_gain_db"] = input_gain_db;
    r["plugin_state"] = plugin_state;
    r["preserve_plugin_state"] = true;
    r["write_project_files"] = false;
    r["return_regions"] = true;
    midi.add_to(r);
    r["replace_existing"] = replace_existing;
    return r;
  }
};

// Picks the first usable name for a job that failed: a truthy label, then a note, then a target.
// Note and target need only be present, so a job with just note 60 is named after that note even
// if its label is an empty string.
Json failure_label(const Json& job) {
  const Json* label = find_key(job, "label");
  if (label != nullptr && truthy(*label)) return *label;
  const Json* note = find_key(job, "note");
  if (note != nullptr) return value_text(*note);
  const Json* target = find_key(job, "target");
  if (target != nullptr) return value_text(*target);
  return "";
}

// Turns a region value into a sort key: missing or null counts as 0, true as 1, false as 0. Other
// non-numbers throw, which write_batch_project_files passes on to its caller.
double sort_number(const Json& region, std::string_view key) {
  const Json* v = find_key(region, key);
  if (v == nullptr || v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  throw TypeError("'<' not supported between instances of " + value_repr(*v) + " and a number");
}

}  // namespace

// Reads the nine performance settings with their fallbacks. The same nine are copied by apply for
// the sustain runs and by add_to for the legato record; a new setting has to go into all three or
// one kind of run will miss it.
MidiPerformanceSettings MidiPerformanceSettings::from_payload(const Json& payload) {
  MidiPerformanceSettings m;
  m.keyswitch_note = value_default(payload, "keyswitch_note", nullptr);
  m.keyswitch_velocity = value_default(payload, "keyswitch_velocity", 100);
  m.keyswitch_hold_notes = value_default(payload, "keyswitch_hold_notes", nullptr);
  m.articulation_cc = value_default(payload, "articulation_cc", nullptr);
  m.articulation_cc_value = value_default(payload, "articulation_cc_value", nullptr);
  m.articulation_program = value_default(payload, "articulation_program", nullptr);
  m.midi_channel = value_default(payload, "midi_channel", 0);
  m.pre_roll_ms = value_default(payload, "pre_roll_ms", 200);
  m.tempo = value_default(payload, "tempo", nullptr);
  return m;
}

void MidiPerformanceSettings::apply(SamplePluginParams& p) const {
  p.keyswitch_note = keyswitch_note;
  p.keyswitch_velocity = keyswitch_velocity;
  p.keyswitch_hold_notes = keyswitch_hold_notes;
  p.articulation_cc = articulation_cc;
  p.articulation_cc_value = articulation_cc_value;
  p.articulation_program = articulation_program;
  p.midi_channel = midi_channel;
  p.pre_roll_ms = pre_roll_ms;
  p.tempo = tempo;
}

void MidiPerformanceSettings::add_to(Json& record) const {
  record["keyswitch_note"] = keyswitch_note;
  record["keyswitch_velocity"] = keyswitch_velocity;
  record["keyswitch_hold_notes"] = keyswitch_hold_notes;
  record["articulation_cc"] = articulation_cc;
  record["articulation_cc_value"] = articulation_cc_value;
  record["articulation_program"] = articulation_program;
  record["midi_channel"] = midi_channel;
  record["pre_roll_ms"] = pre_roll_ms;
  record["tempo"] = tempo;
}

// Wraps a prepared plugin without taking ownership. The target and both lambdas hold raw pointers
// into prepared, so it must outlive the returned object and its copies.
BatchInstrument BatchInstrument::of(PreparedPlugin& prepared) {
  BatchInstrument inst;
  inst.target = prepared.renderer.get();
  plughost::Plugin* plugin = prepared.plugin.get();
  // Without a plugin object the two state functions stay empty, which is why their users test them
  // before calling.
  if (plugin != nullptr) {
    inst.read_raw_state = [plugin] { return plugin->raw_state(); };
    inst.write_raw_state = [plugin](std::string_view blob) { plugin->set_raw_state(blob); };
  }
  return inst;
}

std::vector<Json> sample_legato_unavailable(const LegatoCall& call) {
  const Json* direction = find_key(call.settings, "direction");
  const Json* pairs = find_key(call.settings, "pairs");
  if (call.failed_jobs_out != nullptr && pairs != nullptr && pairs->is_array()) {
    std::string dir = direction == nullptr ? "" : text_value(*direction);
    for (const Json& pair : *pairs) {
      Json record = Json::object();
      record["label"] = "legato " + dir + " " + value_text(value_default(pair, "source", nullptr)) + "->" +
                        value_text(value_default(pair, "target", nullptr));
      record["velocity"] = value_default(pair, "velocity", nullptr);
      record["error"] = std::string(LEGATO_UNAVAILABLE);
      call.failed_jobs_out->push_back(std::move(record));
    }
  }
  return {};
}

// Formats the fields as they are at the time of the call; later changes to the check do not reach
// a text already made.
std::string StateCheck::text() const {
  std::vector<std::string> lines = {
      "LIVE VST RENDER CHECK",
      "- active plugin name: " + active_plugin_name,
      "- live plugin instance id: " + live_instance_id,
      "- render plugin instance id: " + render_instance_id,
      "- same instance: " + bool_text(same_instance),
      "- same instance explanation: " +
          std::string(same_instance ? "n/a"
                                    : "render is not using the live editor object; this is only acceptable for "
                                      "non-Create-Samples legacy calls with an explicit current state transfer"),
      "- plugin reloaded before render: " + bool_text(plugin_reloaded_before_render),
      "- plugin reset before render: " + bool_text(plugin_reset_before_render),
      "- using initial state: " + bool_text(using_initial_state),
      "- render path: " + render_path,
      "- current GUI-edited instance used: " + bool_text(current_gui_edited_instance_used),
      "- captured current state: " + captured_current_state,
      "- state byte size: " + std::to_string(state_size),
      "- current state hash/checksum: " + current_hash,
      "- render state hash/checksum: " + render_hash,
      "- initial state hash/checksum: " + initial_hash,
      "- current state differs from initial: " + differs,
      "- state applied to render instance: " + state_applied,
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes in front of every line but the first, so the text has no trailing
    // newline; stderr_line adds its own.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Identity of a job for matching against skip_job_keys, in the order note, velocity, round robin.
// A missing or null round robin counts as 0, so a job with note 60 and velocity 100 alone has the
// key {60, 100, 0}.
std::array<std::int64_t, 3> job_key(const Json& job) {
  const Json* rr = find_key(job, "rr");
  return {strict_int(value_default(job, "note", nullptr)), strict_int(value_default(job, "velocity", nullptr)),
          rr == nullptr || rr->is_null() ? 0 : strict_int(*rr)};
}

// Parses both skip lists, whose entries are triples of integers. A missing or falsy list skips
// nothing, while a list or entry of the wrong kind throws. The batch calls it before any
// rendering, so a malformed list stops the run early. Given [[60,100,0],[60,100]], only the first
// entry is returned.
std::vector<std::array<std::int64_t, 3>> skip_set(const Json* entries) {
  std::vector<std::array<std::int64_t, 3>> out;
  if (entries == nullptr || !truthy(*entries)) return out;
  if (!entries->is_array()) throw TypeError("skip list must be a list of [a, b, c] entries");
  for (const Json& entry : *entries) {
    if (!entry.is_array()) throw TypeError("skip entry must be a list, got " + value_repr(entry));
    std::vector<std::int64_t> members;
    for (const Json& m : entry) members.push_back(strict_int(m));
    // Entries of another length can never match a key; they are kept out.
    if (members.size() == 3) out.push_back({members[0], members[1], members[2]});
  }
  return out;
}

std::string BatchTiming::summary() const {
  // Whatever render, write and map time do not explain. With a total of 10 s, 7 s render, 1 s
  // write and 0.5 s map it is 1.5 s. Capture, load, apply and warmup are not subtracted. The clamp
  // keeps separately measured parts that add up to more than the total from showing a negative
  // time.
  double t_setup = std::max(0.0, t_total - t_render - t_write - t_map);
  // Audio length over render time: 30 s of audio rendered in 10 s gives 3.00x. The threshold
  // avoids dividing by zero when nothing was rendered, and the resulting 0 means "not measured".
  double speed_ratio = t_render > 0.000001 ? audio_seconds / t_render : 0.0;
  std::string out = "CREATE SAMPLES TIMING SUMMARY";
  out += "\n- total samples written: " + std::to_string(samples_written);
  out += fmt::format("\n- expected audio duration: {:.3f}s", audio_seconds);
  out += fmt::format("\n- state capture time: {:.3f}s", t_capture);
  out += fmt::format("\n- plugin load time: {:.3f}s", t_load);
  out += fmt::format("\n- state apply time: {:.3f}s", t_apply);
  out += fmt::format("\n- warmup/settle time: {:.3f}s", t_warmup);
  out += fmt::format("\n- total render time: {:.3f}s", t_render);
  out += fmt::format("\n- total WAV write time: {:.3f}s", t_write);
  out += fmt::format("\n- other setup/overhead time: {:.3f}s", t_setup);
  out += fmt::format("\n- map update time: {:.3f}s", t_map);
  out += fmt::format("\n- total batch time: {:.3f}s", t_total);
  out += std::string("\n- reloaded plugin: ") + (reloaded ? "yes" : "no (reused live instance)");
  out += fmt::format("\n- render speed ratio (expected_audio / render_time): {:.2f}x", speed_ratio);
  // A ratio of 0.80 is marked as slow; 0 is left unmarked because it stands for no measurement.
  if (speed_ratio > 0.0 && speed_ratio < 1.0) out += "  [SLOW: below realtime \u2014 investigate]";
  return out;
}

// Writes the JSON sidecar first and the SFZ second, and returns the path of the SFZ. Throws on a
// rejected name, a missing folder or a failed write; the batch body turns that into a warning.
std::string write_batch_project_files(const std::string& output_dir, const std::string& project_name,
                                      const std::vector<std::string>& layers, const std::vector<Json>& regions,
                                      std::int64_t sample_rate) {
  // The instrument file name comes from the payload: it must stay a plain
  // name inside the output folder.
  check_project_name(project_name);
  Json sidecar = Json::object();
  sidecar["project_name"] = project_name;
  sidecar["layers"] = Json::array();
  for (const auto& l : layers) sidecar["layers"].push_back(l);
  sidecar["regions"] = Json::array();
  for (const auto& r : regions) sidecar["regions"].push_back(r);
  Json config = Json::object();
  config["mode"] = "offline_unified";
  config["sampleRate"] = sample_rate;
  sidecar["config"] = config;
  fs::path dir(output_dir);
  // The folder must already exist, as it is not created here. Testing before the first write means
  // neither file appears when it is missing.
  if (!fs::is_directory(dir)) throw FileNotFoundError("No such directory: " + quoted(output_dir), ENOENT);
  atomic_write(dir / "autosampler.json", to_json_text(sidecar, JsonStyle::File));

  // Pairs each sort key with the region's index, so the SFZ can be ordered without moving the
  // regions themselves. The sidecar keeps the order in which they were passed in.
  std::vector<std::pair<std::tuple<std::int64_t, double, double>, std::size_t>> keyed;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Json* li = find_key(regions[i], "layerIndex");
    std::int64_t layer = li != nullptr && truthy(*li) ? strict_int(*li) : 0;
    keyed.push_back({{layer, sort_number(regions[i], "pitch_keycenter"), sort_number(regions[i], "lovel")}, i});
  }
  // Orders by layer, then key centre, then low velocity: keys (0,60,1), (0,48,64), (1,36,1) come
  // out as second, first, third. Regions with equal keys, such as round robins of one note, keep
  // their incoming order because the sort is stable and ignores the index.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string sfz = "// SFZ Instrument: " + project_name + "\n<group>\n  ampeg_release=0.1\n\n";
  for (const auto& [key, i] : keyed) sfz += build_sfz_region_line(regions[i]) + "\n";
  fs::path sfz_path = dir / (project_name + ".sfz");
  atomic_write(sfz_path, sfz);
  return sfz_path.string();
}

namespace {

// The whole batch in order: set-up and state check, optional state sync, job planning, sustain,
// legato, organising, files and result. It expects the MIDI clock made by render_sampling_batch to
// be in place. Exceptions not caught here leave without a "complete" record being emitted.
Json render_batch_body(BatchInstrument& plugin, const Json& payload, std::int64_t latency, bool restored,
                       const EmitFn& emit_fn, BatchOptions& options) {
  // ---- Set-up --------------------------------------------------------------
  double t_worker_start = options.t_worker_start.value_or(wall_seconds());
  // Sends one prefixed line both to stderr and to the emit callback. It refers to emit_fn rather
  // than copying it, so copies handed to the renderers are valid only during this call.
  PerfCallback perf_log = [&emit_fn](const std::string& message) {
    std::string line = std::string(PERF_PREFIX) + message;
    stderr_line(line);
    emit_fn(log_record(line));
  };
  perf_log("[LEGATO BACKEND] render_sampling_batch entered");

  // The totals belong to the instrument and outlast a batch, so they are zeroed here to make the
  // summary cover this run alone. Load, apply and warmup times are left as they are and read at
  // the end.
  PluginProfile* profile = plugin.target != nullptr ? &plugin_profile(*plugin.target) : nullptr;
  if (profile != nullptr) {
    profile->render_time_total = 0.0;
    profile->write_time_total = 0.0;
    profile->audio_seconds_total = 0.0;
    profile->samples_written_total = 0;
  }

  Json plugin_path = value_default(payload, "path", nullptr);
  std::string output_dir = text_value(value_default(payload, "output_dir", ""));
  std::string project_name = text_value(value_default(payload, "project_name", ""));
  std::int64_t sample_rate = int_default(payload, "sample_rate", 48000);
  std::int64_t blocksize = int_or(payload, "blocksize", 0);
  // A missing, falsy or negative size leaves the offline block size as it was.
  if (blocksize > 0) set_offline_block_samples(static_cast<int>(blocksize));

  Json velocities = truthy_or(payload, "velocities", Json::array({127}));
  std::int64_t round_robins = int_default(payload, "round_robins", 1);
  double sustain_time = real_default(payload, "sustain_time", 1.0);
  double release_time = real_default(payload, "release_time", 0.5);
  bool add_release = flag_default(payload, "add_release", true);
  bool cap_up = flag_default(payload, "capture_legato_up", false);
  bool cap_down = flag_default(payload, "capture_legato_down", false);
  std::int64_t legato_lead_in = int_default(payload, "legato_pre_trigger_ms", 200);
  std::int64_t legato_overlap = int_default(payload, "legato_overlap_ms", 60);
  std::int64_t legato_src_vel = int_default(payload, "legato_source_velocity", 1);
  bool legato_add_release = flag_default(payload, "legato_add_release", false);

  std::string render_instance_id = plugin.target != nullptr ? plugin_instance_label(*plugin.target) : "none";
  StateCheck check;
  check.render_instance_id = render_instance_id;
  // The size claimed by the payload wins; if it is 0, the size of the state read from the render
  // instance is filled in further down.
  check.state_size = int_or(payload, "plugin_state_size", 0);
  {
    const Json* name = find_key(payload, "active_plugin_name");
    if (name != nullptr && truthy(*name)) {
      check.active_plugin_name = text_value(*name);
    } else {
      check.active_plugin_name = last_path_component(truthy(plugin_path) ? text_value(plugin_path) : "plugin");
    }
  }
  check.live_instance_id = text_value(truthy_or(payload, "live_instance_id", "unknown"));

  perf_log("batch start");
  perf_log("batch start enter");
  perf_log("validate plugin enter");
  // True only if the payload names a live instance, its id equals the label of the render
  // instance, and the plugin was not reloaded. A matching id with options.reloaded set still
  // counts as a separate instance. This choice decides between hashing the state and syncing and
  // settling the live object.
  check.same_instance =
      check.live_instance_id != "unknown" && render_instance_id == check.live_instance_id && !options.reloaded;
  // Code above this line has to cope with a null target; code below may rely on it being set.
  if (plugin.target == nullptr) throw RuntimeError("No plugin instance available for Auto Sample render.");
  perf_log("validate plugin done");

  // Filled only for a separate render instance and later lent to the parallel renderer. It stays
  // empty for the live instance and when the state can't be read.
  std::optional<std::string> render_state_bytes;
  if (check.same_instance) {
    // No state is read here for the live instance, so the report shows this marker in place of a
    // hash.
    check.render_hash = "pending-live-sync";
  } else {
    try {
      {
        // The inner block ends the access to the live state before the bytes are hashed, so the
        // lock is not held for that work.
        LiveStateAccess access(options.plugin_state_lock);
        if (!plugin.read_raw_state) throw RuntimeError("the instrument offers no raw state");
        render_state_bytes = plugin.read_raw_state();
      }
      check.render_hash = sha256_hex(*render_state_bytes);
      if (check.state_size == 0) check.state_size = static_cast<std::int64_t>(render_state_bytes->size());
    } catch (const std::exception&) {
      // An unreadable state only weakens the report; the batch goes on.
      check.render_hash = "unknown";
    }
  }

  check.current_hash = text_value(truthy_or(payload, "current_state_hash", "unknown"));
  check.initial_hash = text_value(truthy_or(payload, "initial_state_hash", "unknown"));
  check.plugin_reloaded_before_render = flag_default(payload, "plugin_reloaded_before_render", options.reloaded);
  check.plugin_reset_before_render = flag_default(payload, "plugin_reset_before_render", false);
  if (find_key(payload, "using_initial_state") != nullptr) {
    check.using_initial_state = truthy(*find_key(payload, "using_initial_state"));
  } else {
    // With no explicit flag, a reloaded plugin for which no state was sent is taken to be in its
    // initial state.
    check.using_initial_state = options.reloaded && !truthy(find_key(payload, "plugin_state"));
  }
  check.render_path = text_value(truthy_or(
      payload, "render_path",
      check.same_instance ? "plugin_host_worker live instance" : "separate sampling_worker instance"));
  check.current_gui_edited_instance_used =
      flag_default(payload, "current_gui_edited_instance_used", check.same_instance);
  check.captured_current_state =
      check.same_instance ? "live object" : bool_text(truthy(find_key(payload, "plugin_state")));
  // Without a reload there was no state to transfer, so this is true. After a reload it needs both
  // a restored state and a render hash equal to the current one.
  check.state_applied = bool_text(!options.reloaded || (check.render_hash == check.current_hash && restored));
  // Both hashes have to be known; if either is "unknown" this reports false rather than a
  // difference.
  check.differs = bool_text(check.initial_hash != "unknown" && check.current_hash != "unknown" &&
                            check.initial_hash != check.current_hash);
  // Taken before the sync below, so the report describes the instrument as it was on entry,
  // although it is sent only after the settle wait.
  std::string state_check_log = check.text();

  if (check.same_instance) {
    bool debug = strip(env_value("BRANNOCK_DEBUG_AUDIO").value_or("")) == "1";
    double sync_start = wall_seconds();
    perf_log("raw_state sync enter");
    try {
      try {
        // The sync is off unless asked for by the payload or by the environment variable set to 1;
        // otherwise the live object is used as it stands.
        bool forced = truthy(find_key(payload, "force_raw_state_sync")) ||
                      strip(env_value("BRANNOCK_FORCE_RAW_STATE_SYNC").value_or("")) == "1";
        if (forced) {
          if (debug) {
            stderr_line("[LIVE STATE SYNC] Starting raw_state synchronization (instance " + render_instance_id +
                        ")...");
          }
          {
            LiveStateAccess access(options.plugin_state_lock);
            if (!plugin.read_raw_state || !plugin.write_raw_state) {
              throw RuntimeError("the instrument offers no raw state");
            }
            // Reads the state and writes the same bytes back. Both happen under one access, so
            // another holder of the lock can't change the state between them.
            std::string bytes = plugin.read_raw_state();
            plugin.write_raw_state(bytes);
          }
          perf_log("raw_state sync done ms " + std::to_string(elapsed_ms(sync_start)));
        } else {
          perf_log("raw_state sync done skipped live instance");
        }
      } catch (const std::exception& e) {
        // A failed sync is reported to the caller but does not stop the batch, because the live
        // instance can still be rendered.
        std::string warning =
            std::string("[LIVE STATE SYNC WARNING] GUI state synchronization is unavailable or failed: ") + e.what();
        stderr_line(warning);
        emit_fn(log_record(warning));
        perf_log("Kontakt raw_state sync timed out; continuing with live plugin state");
      }
    } catch (...) {
      // Reached by exceptions that are not std::exception and by ones thrown from the handler
      // above; the duration is logged before they travel on.
      perf_log("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));
      throw;
    }
    perf_log("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));

    perf_log("silent settle enter");
    // The payload value comes first, then the environment variable, then this default of 150 ms.
    double settle_ms = 150.0;
    const Json* settle = find_key(payload, "settle_time_ms");
    if (settle != nullptr && truthy(*settle)) {
      settle_ms = strict_real(*settle);
    } else if (auto env = env_value("BRANNOCK_STATE_SETTLE_MS"); env && !env->empty()) {
      settle_ms = strict_real(Json(*env));
    }
    // Limits the wait to 0 to 200 ms: 500 becomes 0.2 s, and a negative value becomes 0, which
    // skips the sleep.
    double wait_s = std::max(0.0, std::min(settle_ms, 200.0)) / 1000.0;
    if (wait_s > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
    perf_log("silent settle done");
  }

  stderr_line(state_check_log);
  emit_fn(log_record(state_check_log));

  perf_log("prepare renderer enter");
  BatchCancel cancel(options.should_cancel);
  SharedSettings shared;
  shared.plugin = plugin.target;
  shared.latency = latency;
  shared.restored = restored;
  shared.output_dir = output_dir;
  shared.project_name = project_name;
  shared.sample_rate = sample_rate;
  // Always stored as text, whether the payload gives a string or a number.
  shared.bit_depth = text_value(value_default(payload, "bit_depth", "24"));
  shared.channels = value_default(payload, "channels", "Auto");
  shared.trim_silence = flag_default(payload, "trim_silence", false);
  shared.trim_threshold = real_default(payload, "trim_threshold", -60.0);
  shared.use_zero = flag_default(payload, "use_zero", false);
  shared.input_gain_db = real_default(payload, "input_gain_db", 0.0);
  shared.plugin_state = value_default(payload, "plugin_state", nullptr);
  shared.midi = MidiPerformanceSettings::from_payload(payload);
  shared.perf_log = perf_log;
  // The sustain and legato runs share this one cancel object, so its state at the end speaks for
  // the whole batch.
  shared.should_cancel = [&cancel] { return cancel(); };
  shared.replace_existing = flag_default(payload, "replace_existing", false);
  perf_log("prepare renderer done");

  // ---- Layers ----------------------------------------------------------------
  std::vector<Json> full_jobs = build_sampling_jobs(payload);
  auto skips = skip_set(find_key(payload, "skip_job_keys"));
  std::vector<Json> jobs_to_render;
  for (const Json& job : full_jobs) {
    // A skip entry [60,100,0] drops the job for note 60 at velocity 100 that has no round robin or
    // round robin 0.
    if (!skips.empty() && std::find(skips.begin(), skips.end(), job_key(job)) != skips.end()) continue;
    jobs_to_render.push_back(job);
  }
  auto legato_skips = skip_set(find_key(payload, "skip_legato_pairs"));
  // Filters by source, target and velocity. The order differs from job_key, so the two skip lists
  // are not interchangeable.
  auto keep_pairs = [&](std::vector<Json> pairs) {
    std::vector<Json> kept;
    for (Json& pair : pairs) {
      std::array<std::int64_t, 3> key = {strict_int(value_default(pair, "source", nullptr)),
                                         strict_int(value_default(pair, "target", nullptr)),
                                         strict_int(value_default(pair, "velocity", nullptr))};
      if (std::find(legato_skips.begin(), legato_skips.end(), key) == legato_skips.end()) {
        kept.push_back(std::move(pair));
      }
    }
    return kept;
  };
  // Pairs come from the full plan, so skipping a sustain sample does not remove the legato
  // transitions of its note; only skip_legato_pairs does that.
  std::vector<Json> up_pairs = cap_up ? keep_pairs(legato_pairs(full_jobs, "up")) : std::vector<Json>{};
  std::vector<Json> down_pairs = cap_down ? keep_pairs(legato_pairs(full_jobs, "down")) : std::vector<Json>{};

  // Sustain jobs are counted as listed, while each legato pair counts once per round robin: 30
  // jobs, 10 pairs up, 10 down and 2 round robins give 30 + 20 * 2 = 70. The lower bound of 1
  // keeps the pairs in the total if round_robins is 0.
  std::int64_t grand_total = static_cast<std::int64_t>(jobs_to_render.size()) +
                             static_cast<std::int64_t>(up_pairs.size() + down_pairs.size()) *
                                 std::max<std::int64_t>(1, round_robins);
  // An estimate for the log only, applying the sustain length to legato takes too. With 1.0 s
  // sustain and 0.5 s release, 70 takes come to about 105 s.
  double per_take = sustain_time + (add_release ? release_time : 0.0);
  emit_fn(log_record(fmt::format(
      "Rendering {} sample(s) \u2014 ~{:.1f}s each, ~{:.0f}s of audio total. Offline render on the live instance.",
      grand_total, per_take, static_cast<double>(grand_total) * per_take)));

  BatchProgress prog;
  // Turns the progress of a single run into progress of the batch. The run's own position and
  // total are ignored, since they say nothing about the other runs; the shared counter is used
  // instead.
  ProgressCallback cb = [&](std::int64_t, std::int64_t, const std::string& note_name, std::int64_t velocity,
                            double peak_db) {
    // This name is not a note, so it must not advance the count.
    if (note_name == "Complete") return;
    std::int64_t now_done;
    {
      // The counter is shared with the parallel renderer. The first-progress message is emitted
      // while the lock is held, so the emit callback must not call back into this function; the
      // progress record itself goes out after the lock is released.
      std::lock_guard<std::mutex> lock(prog.lock);
      if (prog.done == 0) perf_log("first progress emitted");
      now_done = ++prog.done;
    }
    Json r = Json::object();
    r["type"] = "progress";
    // Keeps the position from passing the total if more reports arrive than were planned.
    r["current"] = std::min(now_done, grand_total);
    r["total"] = grand_total;
    r["note_name"] = note_name;
    r["velocity"] = velocity;
    r["peak_db"] = peak_db;
    emit_fn(r);
  };
  std::vector<Json> all_regions;
  std::vector<Json> failed_jobs;
  std::vector<Json> ambience_files;
  std::vector<std::string> warnings;
  perf_log("batch start done");

  // Builds fresh parameters per call, so the serial run and the fallback run can each set their
  // job list and failure list without affecting the other. The shared settings go in first, then
  // those specific to sustain.
  auto sustain_params = [&]() {
    SamplePluginParams p;
    shared.apply(p);
    p.plugin_path = truthy(plugin_path) ? text_value(plugin_path) : "";
    p.start_note = int_or(payload, "start_note", 36);
    p.end_note = int_or(payload, "end_note", 84);
    p.step_size = int_or(payload, "step_size", 6);
    p.velocities = velocities;
    p.sustain_time = sustain_time;
    p.release_time = release_time;
    p.round_robins = round_robins;
    p.auto_loop_mode = value_default(payload, "auto_loop_mode", "None");
    p.auto_loop_start_pct = real_default(payload, "auto_loop_start_pct", 40.0);
    p.auto_loop_end_pct = real_default(payload, "auto_loop_end_pct", 90.0);
    p.loop_crossfade_pct = real_default(payload, "loop_crossfade_pct", 20.0);
    p.one_shot = flag_default(payload, "one_shot", false);
    p.auto_tail_detect = flag_default(payload, "auto_tail_detect", true);
    p.max_tail_seconds = value_default(payload, "max_tail_seconds", nullptr);
    p.mode = value_default(payload, "mode", "automatic");
    p.sampling_plan = value_default(payload, "sampling_plan", nullptr);
    p.naming_style = value_default(payload, "naming_style", "project_note_vel");
    p.add_release = add_release;
    p.progress_callback = cb;
    p.kontakt_loop_capture = value_default(payload, "kontakt_loop_capture", nullptr);
    p.ambience_files_out = &ambience_files;
    return p;
  };
  SamplePluginFn run_sample_plugin =
      options.services.sample_plugin ? options.services.sample_plugin : SamplePluginFn(sample_plugin);
  // Runs one sampling call, adds its warnings to the batch's list and returns just the regions. An
  // exception from the call passes through.
  auto run_regions = [&](SamplePluginParams p) {
    SampleRunResult result = run_sample_plugin(std::move(p));
    for (auto& w : result.warnings) warnings.push_back(w);
    return std::move(result.regions);
  };

  ParallelSustainFn parallel =
      options.services.parallel_sustain ? options.services.parallel_sustain : ParallelSustainFn(maybe_render_sustain_parallel);
  // Lends the parallel renderer pointers to locals of this function, so it must be finished with
  // them by the time it returns.
  ParallelSustainCall pcall;
  pcall.plugin = &plugin;
  pcall.payload = &payload;
  pcall.jobs = &jobs_to_render;
  pcall.render_state_bytes = &render_state_bytes;
  pcall.emit_fn = emit_fn;
  pcall.perf_log = perf_log;
  pcall.prog = &prog;
  pcall.grand_total = grand_total;
  pcall.cancel = &cancel;
  pcall.plugin_state_lock = options.plugin_state_lock;
  pcall.shard_command = options.services.shard_command;
  // An empty result means the parallel path did not take the work and the serial branch runs all
  // jobs. A result that is present is final, apart from the leftover jobs it lists.
  std::optional<ParallelSustainResult> parallel_result = parallel(pcall);

  std::vector<Json> sustain_regions;
  if (parallel_result) {
    sustain_regions = std::move(parallel_result->regions);
    for (auto& f : parallel_result->failed_jobs) failed_jobs.push_back(std::move(f));
    for (auto& a : parallel_result->ambience_files) ambience_files.push_back(std::move(a));
    const std::vector<Json>& leftover = parallel_result->leftover_jobs;
    if (!leftover.empty()) {
      perf_log(fmt::format("parallel fallback: rendering {} job(s) serially on the render instance", leftover.size()));
      // Kept apart from failed_jobs until the run succeeds. If the run throws, these partial
      // entries are dropped and each leftover job is recorded once below, so no job is listed
      // twice.
      std::vector<Json> fallback_failures;
      try {
        SamplePluginParams p = sustain_params();
        p.precomputed_jobs = Json(leftover);
        // Switched off for this part, because the envelopes are unified once over parallel and
        // fallback regions together further down.
        p.unify_adsr = false;
        p.failed_jobs_out = &fallback_failures;
        std::vector<Json> fallback_regions = run_regions(std::move(p));
        for (auto& r : fallback_regions) sustain_regions.push_back(std::move(r));
        for (auto& f : fallback_failures) failed_jobs.push_back(std::move(f));
      } catch (const std::exception& e) {
        stderr_line(fmt::format("[PARALLEL FALLBACK] all {} leftover job(s) failed: {}", leftover.size(), e.what()));
        perf_log(std::string("parallel fallback failed entirely: ") + e.what());
        for (const Json& job : leftover) {
          Json record = Json::object();
          record["label"] = failure_label(job);
          record["velocity"] = value_default(job, "velocity", nullptr);
          record["error"] = e.what();
          failed_jobs.push_back(std::move(record));
        }
        // With regions from the parallel part in hand, the batch continues as partial. With none
        // there is nothing to deliver, so the error goes to the caller.
        if (sustain_regions.empty()) throw;
      }
    }
    unify_adsr_across_regions(sustain_regions);
  } else if (!jobs_to_render.empty()) {
    // One planner decides: the run renders exactly the jobs counted in the
    // total, never a list it re-plans from converted settings.
    SamplePluginParams p = sustain_params();
    p.precomputed_jobs = Json(jobs_to_render);
    // Job failures go straight into the batch's list here, since no later step would record the
    // same jobs again; an exception from this run ends the batch.
    p.failed_jobs_out = &failed_jobs;
    sustain_regions = run_regions(std::move(p));
  }

  // Renumbers the layers of the sustain run for the batch: its layer 1 becomes 3, "Note Off", and
  // anything else becomes 0. That leaves 1 and 2 for legato up and down, so this must happen
  // before the legato regions are added.
  for (Json& region : sustain_regions) {
    const Json* li = find_key(region, "layerIndex");
    std::int64_t layer = li != nullptr && truthy(*li) ? strict_int(*li) : 0;
    if (layer == 1) {
      region["layerIndex"] = 3;
      region["layerName"] = "Note Off";
    } else {
      region["layerIndex"] = 0;
      region["layerName"] = "Sustain";
    }
    all_regions.push_back(std::move(region));
  }

  SampleLegatoFn run_legato =
      options.services.sample_legato ? options.services.sample_legato : SampleLegatoFn(sample_legato_unavailable);
  Json shared_record = shared.as_record();
  // Up is rendered before down, and each direction carries its fixed layer number, 1 or 2, which
  // also indexes LAYER_NAMES.
  for (auto [direction, pairs, layer] : {std::tuple<std::string, std::vector<Json>*, int>{"up", &up_pairs, 1},
                                         std::tuple<std::string, std::vector<Json>*, int>{"down", &down_pairs, 2}}) {
    if (pairs->empty()) continue;
    // A cancel skips the remaining directions but not the steps after them, so what has been
    // rendered is still organised, written and returned.
    if (cancel()) {
      perf_log("[LEGATO BACKEND] cancelled: legato " + direction + " not rendered");
      continue;
    }
    perf_log(fmt::format("[LEGATO BACKEND] sample_legato entered direction={} number of legato jobs={}", direction,
                         pairs->size()));
    LegatoCall call;
    // Each direction starts from its own copy of the shared record, so the keys added below never
    // change the record used for the next one.
    call.settings = shared_record;
    call.settings["plugin_path"] = plugin_path;
    call.settings["direction"] = direction;
    call.settings["pairs"] = Json(*pairs);
    call.settings["velocities"] = velocities;
    call.settings["source_velocity"] = legato_src_vel;
    call.settings["pre_trigger_ms"] = legato_lead_in;
    call.settings["overlap_ms"] = legato_overlap;
    call.settings["sustain_time"] = sustain_time;
    call.settings["release_time"] = release_time;
    call.settings["auto_tail_detect"] = flag_default(payload, "auto_tail_detect", true);
    call.settings["add_release"] = legato_add_release;
    call.settings["round_robins"] = round_robins;
    call.plugin = plugin.target;
    call.progress_callback = cb;
    call.perf_callback = perf_log;
    call.should_cancel = shared.should_cancel;
    call.failed_jobs_out = &failed_jobs;
    std::vector<Json> regions = run_legato(call);
    perf_log(fmt::format("[LEGATO BACKEND] sample_legato returning region count={} direction={}", regions.size(),
                         direction));
    for (Json& region : regions) {
      // Overwrites any layer the legato renderer has set, so the batch alone decides the
      // numbering.
      region["layerIndex"] = layer;
      region["layerName"] = std::string(LAYER_NAMES[static_cast<std::size_t>(layer)]);
      all_regions.push_back(std::move(region));
    }
  }

  // Runs once all layers are collected and before the files are written, because the layer names
  // it returns go into the sidecar and the result.
  std::vector<std::string> organized_layers =
      organize_regions_by_round_robin(all_regions, round_robins, !flag_default(payload, "one_shot", false));
  perf_log(fmt::format("[LEGATO BACKEND] render_sampling_batch returning total_regions={}", all_regions.size()));

  // ---- Project files, timing, result ----------------------------------------
  double t_map_start = wall_seconds();
  bool project_files_failed = false;
  std::string sfz_path;
  // The samples are already rendered at this point, so a failed write becomes a warning. The
  // output folder then takes the place of the SFZ path, and the batch is marked as partial.
  try {
    sfz_path = write_batch_project_files(output_dir, project_name, organized_layers, all_regions, sample_rate);
  } catch (const std::exception& e) {
    stderr_line(std::string("[SAMPLING] Failed to write project files: ") + e.what());
    warnings.push_back(std::string("Failed to write project files: ") + e.what());
    project_files_failed = true;
    sfz_path = output_dir;
  }
  BatchTiming timing;
  // Covers only the writing of the project files, not the organising step before it.
  timing.t_map = wall_seconds() - t_map_start;
  timing.t_total = wall_seconds() - t_worker_start;
  timing.t_capture = options.state_capture_time;
  if (profile != nullptr) {
    timing.t_load = profile->load_time.load();
    timing.t_apply = profile->apply_time.load();
    timing.t_warmup = profile->warmup_time.load();
    timing.t_render = profile->render_time_total.load();
    timing.t_write = profile->write_time_total.load();
    timing.audio_seconds = profile->audio_seconds_total.load();
    timing.samples_written = profile->samples_written_total.load();
  }
  timing.reloaded = options.reloaded;
  std::string summary = timing.summary();
  stderr_line(summary);
  emit_fn(log_record(summary));
  perf_log("postprocess ms " + std::to_string(static_cast<std::int64_t>(timing.t_map * 1000.0)));
  perf_log("batch total ms " + std::to_string(static_cast<std::int64_t>(timing.t_total * 1000.0)));
  if (cancel.hit()) perf_log(fmt::format("batch cancelled with {} region(s) rendered", all_regions.size()));

  Json regions_json = Json(all_regions);
  Json layers_json = Json::array();
  for (const auto& l : organized_layers) layers_json.push_back(l);
  Json complete = Json::object();
  complete["type"] = "complete";
  complete["sfz_path"] = sfz_path;
  // Means that the batch reached its end. Failed jobs, a cancel or unwritten project files show in
  // "partial" and "cancelled", so a reader has to look at those as well.
  complete["success"] = true;
  // The same list is given under two keys, so a reader may use either.
  complete["regions"] = regions_json;
  complete["samples"] = regions_json;
  complete["layers"] = layers_json;
  complete["failed_jobs"] = Json(failed_jobs);
  complete["partial"] = !failed_jobs.empty() || project_files_failed || cancel.hit();
  complete["cancelled"] = cancel.hit();
  complete["ambience_files"] = Json(ambience_files);
  // The key is left out when there are no warnings, here and in the returned result.
  if (!warnings.empty()) complete["warnings"] = Json(warnings);
  emit_fn(complete);

  // Smaller than the emitted record: failed jobs, partial, cancelled and ambience files are found
  // only there.
  Json result = Json::object();
  result["sfz_path"] = sfz_path;
  // Moved only now, after the complete record has taken its copies; moving earlier would leave
  // that record without regions.
  result["regions"] = std::move(regions_json);
  result["layers"] = std::move(layers_json);
  if (!warnings.empty()) result["warnings"] = Json(warnings);
  return result;
}

}  // namespace

// Entry point: prepares the MIDI clock for the payload's tempo and then runs the batch. The
// instrument and options are taken by value, so the body works on copies local to this call.
Json render_sampling_batch(BatchInstrument plugin, const Json& payload, std::int64_t latency, bool restored,
                           const EmitFn& emit_fn, BatchOptions options) {
  // A payload that is empty or not an object gives a null tempo, the same as one without the key.
  Json tempo = payload.is_object() && truthy(payload) ? value_default(payload, "tempo", nullptr) : Json(nullptr);
  // Has to stay a named variable: it lives until the body has returned, whereas a temporary would
  // be gone before rendering starts.
  auto clock = offline_midi_clock(tempo);
  return render_batch_body(plugin, payload, latency, restored, emit_fn, options);
}

}  // namespace qm::sampling
