#include "sampling/batch/sampling_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "sampling/legato/legato_pairs.hpp"
#include "sampling/legato/legato_run.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/engine/run_debris.hpp"
#include "sampling/engine/sampling_jobs.hpp"
#include "sampling/batch/sampling_parallel.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/envelope.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json failure_label(const Json& job) {
  const Json* label = find_key(job, "label");
  if (label != nullptr && truthy(*label)) return *label;
  const Json* note = find_key(job, "note");
  if (note != nullptr) return value_text(*note);
  const Json* target = find_key(job, "target");
  if (target != nullptr) return value_text(*target);
  return "";
}

namespace {

void stderr_line(const std::string& line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

Json log_record(const std::string& message) {
  Json r = Json::object();
  r["type"] = "log";
  r["message"] = message;
  return r;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::int64_t elapsed_ms(double start) { return static_cast<std::int64_t>((wall_seconds() - start) * 1000.0); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

// The settings every sampling call of the batch shares, laid into the run's
// parameters.
struct SharedSettings {
  const SamplingSettings* settings = nullptr;
  RenderTarget* plugin = nullptr;
  std::int64_t latency = 0;
  bool restored = false;
  PerfCallback perf_log;
  std::function<bool()> should_cancel;

  // The sustain run's settings on the batch's instance: the payload's
  // state handed on as the record of what the instance was given.
  SamplePluginParams sustain_params() const {
    const SamplingSettings& s = *settings;
    SamplePluginParams p = SamplePluginParams::from_settings(s);
    p.plugin = plugin;
    p.plugin_latency_samples = latency;
    p.plugin_state_restored = restored;
    p.plugin_path = s.plugin_path;
    if (s.plugin_state.is_string() && !s.plugin_state.get<std::string>().empty()) {
      p.plugin_state = s.plugin_state.get<std::string>();
    }
    p.sampling_plan = s.sampling_plan;
    p.perf_callback = perf_log;
    p.should_cancel = should_cancel;
    return p;
  }

  // The settings of a legato run of `direction` over `pairs`: those of every
  // sampling call and the batch's legato settings.
  SampleLegatoParams legato_params(const std::string& direction, std::vector<Json> pairs) const {
    const SamplingSettings& s = *settings;
    SampleLegatoParams p;
    p.plugin_latency_samples = latency;
    p.plugin_state_restored = restored;
    p.output_dir = s.output_dir;
    p.project_name = s.project_name;
    p.sample_rate = s.sample_rate;
    p.bit_depth = s.bit_depth;
    p.channels = s.channels;
    p.trim_silence = s.trim_silence;
    p.trim_threshold = s.trim_threshold;
    p.use_zero = s.use_zero;
    p.input_gain_db = s.input_gain_db;
    if (s.plugin_state.is_string()) p.plugin_state = s.plugin_state.get<std::string>();
    p.preserve_plugin_state = true;
    p.write_project_files = false;
    p.return_regions = true;
    p.midi = s.midi;
    p.replace_existing = s.replace_existing;
    if (!s.path.is_null()) p.plugin_path = value_text(s.path);
    p.direction = direction;
    p.pairs = Json(std::move(pairs));
    p.velocities = s.velocities;
    p.source_velocity = s.legato_source_velocity;
    p.pre_trigger_ms = s.legato_pre_trigger_ms;
    p.overlap_ms = s.legato_overlap_ms;
    p.sustain_time = s.sustain_time;
    p.release_time = s.release_time;
    p.auto_tail_detect = s.auto_tail_detect;
    p.add_release = s.legato_add_release;
    p.round_robins = s.round_robins;
    return p;
  }
};

// The threads that write the texts of a batch's regions, a megabyte each,
// while the batch waits for them to write its files and its record.
unsigned region_text_threads() { return helper_threads(4); }
// An instrument line takes some microseconds: handed out one at a time, the
// hand-over would cost as much.
constexpr std::size_t SFZ_LINES_PER_TASK = 32;

double sort_number(const Json& region, std::string_view key) {
  const Json* v = find_key(region, key);
  if (v == nullptr || v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  throw TypeError("'<' not supported between instances of " + value_repr(*v) + " and a number");
}

}  // namespace

BatchInstrument BatchInstrument::of(PreparedPlugin& prepared) {
  BatchInstrument inst;
  inst.target = prepared.renderer.get();
  plughost::Plugin* plugin = prepared.plugin.get();
  if (plugin != nullptr) {
    inst.read_raw_state = [plugin] { return plugin->raw_state(); };
    inst.write_raw_state = [plugin](std::string_view blob) { plugin->set_raw_state(blob); };
  }
  return inst;
}

std::vector<Json> sample_legato_in_batch(const LegatoCall& call) {
  SampleLegatoParams params = call.params;
  params.plugin = call.plugin;
  params.write_project_files = false;
  params.return_regions = true;
  params.progress_callback = call.progress_callback;
  params.perf_callback = call.perf_callback;
  params.should_cancel = call.should_cancel;
  params.failed_jobs_out = call.failed_jobs_out;
  return sample_legato(std::move(params)).regions;
}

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
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string BatchTiming::summary() const {
  double t_setup = std::max(0.0, t_total - t_render - t_write - t_map);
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
  if (speed_ratio > 0.0 && speed_ratio < 1.0) out += "  [SLOW: below realtime \u2014 investigate]";
  return out;
}

std::string write_batch_project_files(const std::string& output_dir, const std::string& project_name,
                                      const std::vector<std::string>& layers, const Json& regions,
                                      std::int64_t sample_rate) {
  // The instrument file name comes from the payload: it must stay a plain
  // name inside the output folder.
  check_project_name(project_name);
  fs::path dir(output_dir);
  if (!fs::is_directory(dir)) throw FileNotFoundError("No such directory: " + quoted(output_dir), ENOENT);
  // The instrument text is built while the sidecar is serialised and
  // written: both only read the regions, and the batch waits for the two.
  // The future's end waits for the thread on every path out of here; with
  // no thread to be had, the text is built here at get().
  std::future<std::string> sfz_text = std::async(std::launch::async | std::launch::deferred, [&regions, &project_name] {
    std::vector<std::pair<std::tuple<std::int64_t, double, double>, std::size_t>> keyed;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const Json* li = find_key(regions[i], "layerIndex");
      std::int64_t layer = li != nullptr && truthy(*li) ? strict_int(*li) : 0;
      keyed.push_back({{layer, sort_number(regions[i], "pitch_keycenter"), sort_number(regions[i], "lovel")}, i});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string sfz = "// SFZ Instrument: " + project_name + "\n<group>\n  ampeg_release=0.1\n\n";
    // Each region's line is written on its own; the lines are joined in order.
    ordered_parallel_chunked(
        keyed.size(), SFZ_LINES_PER_TASK, region_text_threads(),
        [&](std::size_t k) { return build_sfz_region_line(regions[keyed[k].second]); },
        [&sfz](std::size_t, const std::string& line) {
          sfz += line;
          sfz += '\n';
        });
    return sfz;
  });
  // The sidecar's members are written where they lie: the regions are
  // never copied into a document of their own.
  const JsonFormat file = json_format(JsonStyle::File);
  Json config = Json::object();
  config["mode"] = "offline_unified";
  config["sampleRate"] = sample_rate;
  const std::string name_text = to_json_text(Json(project_name), file, 1);
  const std::string layers_text = to_json_text(Json(layers), file, 1);
  const std::string regions_text = to_json_text(regions, file, 1, region_text_threads());
  const std::string config_text = to_json_text(config, file, 1);
  const std::string sidecar = json_object_text(
      {{"project_name", name_text}, {"layers", layers_text}, {"regions", regions_text}, {"config", config_text}},
      file);
  // The two files share one round of syncs: both are synced before either
  // is renamed, and the folder once after both. What a stop leaves is what
  // two atomic writes one after the other leave: the sidecar may be new
  // beside the old instrument, never the other way round.
  AtomicBatch files;
  files.write(dir / "autosampler.json", sidecar);
  fs::path sfz_path = dir / (project_name + ".sfz");
  try {
    files.write(sfz_path, sfz_text.get());
  } catch (...) {
    // As after two writes: the sidecar is written though the instrument failed.
    try {
      files.commit();
    } catch (...) {
    }
    throw;
  }
  files.commit();
  return sfz_path.string();
}

std::string progress_key(const Json& note_name, const Json& velocity) {
  return value_text(note_name) + '\x1f' + value_text(velocity);
}

std::optional<std::int64_t> count_progress(BatchProgress& prog, const std::string& key) {
  std::lock_guard<std::mutex> lock(prog.lock);
  if (auto it = prog.credits.find(key); it != prog.credits.end()) {
    if (--it->second == 0) prog.credits.erase(it);
    return std::nullopt;
  }
  return ++prog.done;
}

void credit_progress(BatchProgress& prog, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(prog.lock);
  for (const std::string& key : keys) ++prog.credits[key];
}

void place_in_sustain_layers(Json& region) {
  const Json* li = find_key(region, "layerIndex");
  std::int64_t layer = li != nullptr && truthy(*li) ? strict_int(*li) : 0;
  if (layer == 1) {
    region["layerIndex"] = 3;
    region["layerName"] = "Note Off";
  } else {
    region["layerIndex"] = 0;
    region["layerName"] = "Sustain";
  }
}

Json complete_record(Json regions, const BatchEnd& end) {
  Json complete = Json::object();
  // Room for every key first: the ordered map copies its entries, regions
  // and all, each time it grows.
  complete.get_ref<Json::object_t&>().reserve(11);
  complete["type"] = "complete";
  complete["sfz_path"] = end.sfz_path;
  complete["success"] = true;
  complete["regions"] = std::move(regions);
  Json samples = complete["regions"];
  complete["samples"] = std::move(samples);
  complete["layers"] = Json(end.layers);
  complete["failed_jobs"] = Json(end.failed_jobs);
  complete["partial"] = end.partial;
  complete["cancelled"] = end.cancelled;
  complete["ambience_files"] = Json(end.ambience_files);
  if (!end.warnings.empty()) complete["warnings"] = Json(end.warnings);
  return complete;
}

std::string complete_record_text(std::string_view regions_text, const BatchEnd& end) {
  const JsonFormat protocol = json_format(JsonStyle::Protocol);
  auto text = [&protocol](const Json& value) { return to_json_text(value, protocol, 1); };
  const std::string type = text("complete");
  const std::string sfz_path = text(end.sfz_path);
  const std::string success = text(true);
  const std::string layers = text(Json(end.layers));
  const std::string failed = text(Json(end.failed_jobs));
  const std::string partial = text(end.partial);
  const std::string cancelled = text(end.cancelled);
  const std::string ambience = text(Json(end.ambience_files));
  std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"type", type},          {"sfz_path", sfz_path},       {"success", success},     {"regions", regions_text},
      {"samples", regions_text}, {"layers", layers},         {"failed_jobs", failed},  {"partial", partial},
      {"cancelled", cancelled}, {"ambience_files", ambience},
  };
  std::string warnings;
  if (!end.warnings.empty()) {
    warnings = text(Json(end.warnings));
    members.emplace_back("warnings", warnings);
  }
  return json_object_text(members, protocol);
}

namespace {

// One batch from its set-up to its "complete" record. Each step is a member
// so that what set-up leaves to the layers, and the layers to the project
// files, is named once.
class BatchRun {
 public:
  BatchRun(BatchInstrument& plugin, const SamplingSettings& settings, std::int64_t latency, bool restored,
           const EmitFn& emit_fn, BatchOptions& options)
      : instrument_(plugin), s_(settings), latency_(latency), restored_(restored), emit_fn_(emit_fn), options_(options),
        cancel_(options.should_cancel) {}

  Json run() {
    set_up();
    StateCheck check = check_instance();
    std::string report = compose_report(check);
    if (check.same_instance) {
      sync_live_state(check.render_instance_id);
      settle_live_instance();
    }
    stderr_line(report);
    emit_fn_(log_record(report));
    prepare_renderer();
    plan_layers();
    render_sustain_layer();
    render_legato_layers();
    std::vector<std::string> layers =
        organize_regions_by_round_robin(all_regions_, s_.round_robins, !s_.one_shot);
    perf_log_(fmt::format("[LEGATO BACKEND] render_sampling_batch returning total_regions={}", all_regions_.size()));
    return finish(layers);
  }

 private:
  // Set-up: the log function, the timing totals, the block size.
  void set_up() {
    t_worker_start_ = options_.t_worker_start.value_or(wall_seconds());
    perf_log_ = [this](const std::string& message) {
      std::string line = std::string(PERF_PREFIX) + message;
      stderr_line(line);
      emit_fn_(log_record(line));
    };
    perf_log_("[LEGATO BACKEND] render_sampling_batch entered");
    profile_ = instrument_.target != nullptr ? &plugin_profile(*instrument_.target) : nullptr;
    if (profile_ != nullptr) {
      profile_->render_time_total = 0.0;
      profile_->write_time_total = 0.0;
      profile_->audio_seconds_total = 0.0;
      profile_->samples_written_total = 0;
    }
    if (s_.blocksize > 0) set_offline_block_samples(static_cast<int>(s_.blocksize));
    sweep_dead_runs();
    for (const std::string& w : s_.warnings) {
      emit_fn_(log_record(w));
      warnings_.push_back(w);
    }
  }

  // What a killed run left in this output folder and in the temporary
  // folder goes before this run adds its own.
  void sweep_dead_runs() {
    if (s_.output_dir.empty()) return;
    register_run_output(s_.output_dir);
    std::size_t removed = sweep_output_debris(s_.output_dir);
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (!ec) removed += sweep_state_folders(temp);
    if (removed > 0) perf_log_(fmt::format("removed {} entries left by a stopped run", removed));
  }

  // Whether the batch renders on the live editor instance, and, on a
  // separate instance, the digest of the state it renders with.
  StateCheck check_instance() {
    StateCheck check;
    check.render_instance_id = instrument_.target != nullptr ? plugin_instance_label(*instrument_.target) : "none";
    check.state_size = s_.plugin_state_size;
    check.active_plugin_name = s_.active_plugin_name;
    check.live_instance_id = s_.live_instance_id;
    perf_log_("batch start");
    perf_log_("batch start enter");
    perf_log_("validate plugin enter");
    check.same_instance = check.live_instance_id != "unknown" &&
                          check.render_instance_id == check.live_instance_id && !options_.reloaded;
    if (instrument_.target == nullptr) throw RuntimeError("No plugin instance available for Auto Sample render.");
    perf_log_("validate plugin done");

    if (check.same_instance) {
      check.render_hash = "pending-live-sync";
      return check;
    }
    try {
      {
        LiveStateAccess access(options_.plugin_state_lock);
        if (!instrument_.read_raw_state) throw RuntimeError("the instrument offers no raw state");
        render_state_bytes_ = instrument_.read_raw_state();
      }
      check.render_hash = sha256_hex(*render_state_bytes_);
      if (check.state_size == 0) check.state_size = static_cast<std::int64_t>(render_state_bytes_->size());
    } catch (const std::exception&) {
      check.render_hash = "unknown";
    }
    return check;
  }

  std::string compose_report(StateCheck& check) const {
    bool reloaded = options_.reloaded;
    check.current_hash = s_.current_state_hash;
    check.initial_hash = s_.initial_state_hash;
    check.plugin_reloaded_before_render = s_.plugin_reloaded_before_render.value_or(reloaded);
    check.plugin_reset_before_render = s_.plugin_reset_before_render;
    check.using_initial_state = s_.using_initial_state.value_or(reloaded && !truthy(s_.plugin_state));
    check.render_path = s_.render_path.value_or(check.same_instance ? "plugin_host_worker live instance"
                                                                    : "separate sampling_worker instance");
    check.current_gui_edited_instance_used = s_.current_gui_edited_instance_used.value_or(check.same_instance);
    check.captured_current_state = check.same_instance ? "live object" : bool_text(truthy(s_.plugin_state));
    check.state_applied = bool_text(!reloaded || (check.render_hash == check.current_hash && restored_));
    check.differs = bool_text(check.initial_hash != "unknown" && check.current_hash != "unknown" &&
                              check.initial_hash != check.current_hash);
    return check.text();
  }

  // Re-applies the live instance's own state when forced; a failure is a
  // warning and the batch goes on with the state the instance has.
  void sync_live_state(const std::string& render_instance_id) {
    bool debug = strip(env_value("BRANNOCK_DEBUG_AUDIO").value_or("")) == "1";
    double sync_start = wall_seconds();
    perf_log_("raw_state sync enter");
    try {
      try {
        bool forced =
            s_.force_raw_state_sync || strip(env_value("BRANNOCK_FORCE_RAW_STATE_SYNC").value_or("")) == "1";
        if (forced) {
          if (debug) {
            stderr_line("[LIVE STATE SYNC] Starting raw_state synchronization (instance " + render_instance_id +
                        ")...");
          }
          {
            LiveStateAccess access(options_.plugin_state_lock);
            if (!instrument_.read_raw_state || !instrument_.write_raw_state) {
              throw RuntimeError("the instrument offers no raw state");
            }
            std::string bytes = instrument_.read_raw_state();
            instrument_.write_raw_state(bytes);
          }
          perf_log_("raw_state sync done ms " + std::to_string(elapsed_ms(sync_start)));
        } else {
          perf_log_("raw_state sync done skipped live instance");
        }
      } catch (const std::exception& e) {
        std::string warning =
            std::string("[LIVE STATE SYNC WARNING] GUI state synchronization is unavailable or failed: ") + e.what();
        stderr_line(warning);
        emit_fn_(log_record(warning));
        perf_log_("Kontakt raw_state sync timed out; continuing with live plugin state");
      }
    } catch (...) {
      perf_log_("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));
      throw;
    }
    perf_log_("plugin state sync ms " + std::to_string(elapsed_ms(sync_start)));
  }

  // A short silent wait on the live instance, never above 200 ms.
  void settle_live_instance() {
    perf_log_("silent settle enter");
    double settle_ms = 150.0;
    if (const std::optional<double>& asked = s_.settle_time_ms.get()) {
      settle_ms = *asked;
    } else if (auto env = env_value("BRANNOCK_STATE_SETTLE_MS"); env && !env->empty()) {
      settle_ms = strict_real(Json(*env));
    }
    double wait_s = std::max(0.0, std::min(settle_ms, 200.0)) / 1000.0;
    if (wait_s > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
    perf_log_("silent settle done");
  }

  void prepare_renderer() {
    perf_log_("prepare renderer enter");
    shared_.settings = &s_;
    shared_.plugin = instrument_.target;
    shared_.latency = latency_;
    shared_.restored = restored_;
    shared_.perf_log = perf_log_;
    shared_.should_cancel = [this] { return cancel_(); };
    perf_log_("prepare renderer done");
  }

  // The takes to render, the legato pairs, the total over every layer and the
  // progress callback that counts against it.
  void plan_layers() {
    for (const Json& job : s_.jobs) {
      const auto& skips = s_.skip_job_keys;
      if (!skips.empty() && std::find(skips.begin(), skips.end(), job_key(job)) != skips.end()) continue;
      jobs_to_render_.push_back(job);
    }
    auto keep_pairs = [this](std::vector<Json> pairs) {
      std::vector<Json> kept;
      for (Json& pair : pairs) {
        JobKey key = {strict_int(value_default(pair, "source", nullptr)),
                      strict_int(value_default(pair, "target", nullptr)),
                      strict_int(value_default(pair, "velocity", nullptr))};
        const auto& skips = s_.skip_legato_pairs;
        if (std::find(skips.begin(), skips.end(), key) == skips.end()) kept.push_back(std::move(pair));
      }
      return kept;
    };
    if (s_.capture_legato_up) up_pairs_ = keep_pairs(legato_pairs(s_.jobs, "up"));
    if (s_.capture_legato_down) down_pairs_ = keep_pairs(legato_pairs(s_.jobs, "down"));

    grand_total_ = static_cast<std::int64_t>(jobs_to_render_.size()) +
                   static_cast<std::int64_t>(up_pairs_.size() + down_pairs_.size()) *
                       std::max<std::int64_t>(1, s_.round_robins);
    double per_take = s_.per_take_seconds();
    emit_fn_(log_record(fmt::format(
        "Rendering {} sample(s) \u2014 ~{:.1f}s each, ~{:.0f}s of audio total. Offline render on the live instance.",
        grand_total_, per_take, static_cast<double>(grand_total_) * per_take)));

    progress_cb_ = [this](std::int64_t, std::int64_t, const std::string& note_name, std::int64_t velocity,
                          double peak_db) {
      if (note_name == "Complete") return;
      // A take a lost shard had reported already is no progress.
      const std::optional<std::int64_t> counted = count_progress(prog_, progress_key(Json(note_name), Json(velocity)));
      if (!counted) return;
      const std::int64_t now_done = *counted;
      if (now_done == 1) perf_log_("first progress emitted");
      Json r = Json::object();
      r["type"] = "progress";
      r["current"] = std::min(now_done, grand_total_);
      r["total"] = grand_total_;
      r["note_name"] = note_name;
      r["velocity"] = velocity;
      r["peak_db"] = peak_db;
      emit_fn_(r);
    };
    perf_log_("batch start done");
  }

  SamplePluginParams sustain_params() {
    SamplePluginParams p = shared_.sustain_params();
    p.progress_callback = progress_cb_;
    p.on_take_written = options_.on_take_written;
    p.ambience_files_out = &ambience_files_;
    return p;
  }

  std::vector<Json> run_regions(SamplePluginParams p) {
    SamplePluginFn run =
        options_.services.sample_plugin ? options_.services.sample_plugin : SamplePluginFn(sample_plugin);
    SampleRunResult result = run(std::move(p));
    for (auto& w : result.warnings) warnings_.push_back(w);
    return std::move(result.regions);
  }

  // What a render in shard processes is handed.
  ParallelSustainCall shard_call() {
    ParallelSustainCall call;
    call.plugin = &instrument_;
    call.settings = &s_;
    call.jobs = &jobs_to_render_;
    call.render_state_bytes = &render_state_bytes_;
    call.emit_fn = emit_fn_;
    call.perf_log = perf_log_;
    call.prog = &prog_;
    call.grand_total = grand_total_;
    call.cancel = &cancel_;
    call.plugin_state_lock = options_.plugin_state_lock;
    call.shard_command = options_.services.shard_command;
    call.isolate_serial = options_.services.isolate_serial_render;
    call.started_shards = options_.services.started_shards;
    call.on_take_written = options_.on_take_written;
    return call;
  }

  std::optional<ParallelSustainResult> try_parallel() {
    ParallelSustainFn parallel = options_.services.parallel_sustain ? options_.services.parallel_sustain
                                                                    : ParallelSustainFn(maybe_render_sustain_parallel);
    return parallel(shard_call());
  }

  // A batch run as its own process renders each legato direction in a shard
  // process too, so a plug-in that crashes or hangs on a transition fails
  // that transition instead of the batch and its instrument file. Pairs a
  // shard could not render (it did not load) are rendered here.
  std::vector<Json> run_legato_direction(const SampleLegatoFn& run_legato, LegatoCall& call) {
    if (options_.services.sample_legato || !options_.services.isolate_serial_render) return run_legato(call);
    // The legato takes reach no one as they move in: their layer is given
    // only once the direction is done.
    ParallelSustainCall legato_call = shard_call();
    legato_call.on_take_written = nullptr;
    std::optional<ParallelSustainResult> isolated = render_legato_in_shard(legato_call, call.params);
    if (!isolated) return run_legato(call);
    for (auto& f : isolated->failed_jobs) failed_jobs_.push_back(std::move(f));
    std::vector<Json> regions = std::move(isolated->regions);
    if (!isolated->leftover_jobs.empty() && !cancel_()) {
      perf_log_(fmt::format("legato fallback: rendering {} pair(s) on the render instance",
                            isolated->leftover_jobs.size()));
      call.params.pairs = Json(isolated->leftover_jobs);
      for (auto& r : run_legato(call)) regions.push_back(std::move(r));
    }
    return regions;
  }

  // Jobs the shards left over, rendered on this instance; when that fails
  // too, each becomes a failed job unless nothing at all was rendered.
  void render_leftover(const std::vector<Json>& leftover, std::vector<Json>& sustain_regions) {
    perf_log_(fmt::format("parallel fallback: rendering {} job(s) serially on the render instance", leftover.size()));
    std::vector<Json> fallback_failures;
    try {
      SamplePluginParams p = sustain_params();
      p.precomputed_jobs = leftover;
      p.unify_adsr = false;
      p.failed_jobs_out = &fallback_failures;
      for (auto& r : run_regions(std::move(p))) sustain_regions.push_back(std::move(r));
      for (auto& f : fallback_failures) failed_jobs_.push_back(std::move(f));
    } catch (const std::exception& e) {
      stderr_line(fmt::format("[PARALLEL FALLBACK] all {} leftover job(s) failed: {}", leftover.size(), e.what()));
      perf_log_(std::string("parallel fallback failed entirely: ") + e.what());
      for (const Json& job : leftover) {
        Json record = Json::object();
        record["label"] = failure_label(job);
        record["velocity"] = value_default(job, "velocity", nullptr);
        record["error"] = e.what();
        failed_jobs_.push_back(std::move(record));
      }
      if (sustain_regions.empty()) throw;
    }
  }

  void render_sustain_layer() {
    std::vector<Json> sustain_regions;
    if (std::optional<ParallelSustainResult> parallel = try_parallel()) {
      sustain_regions = std::move(parallel->regions);
      for (auto& f : parallel->failed_jobs) failed_jobs_.push_back(std::move(f));
      for (auto& a : parallel->ambience_files) ambience_files_.push_back(std::move(a));
      sustain_folders_synced_ = std::move(parallel->folders_synced);
      if (!parallel->leftover_jobs.empty()) render_leftover(parallel->leftover_jobs, sustain_regions);
      unify_adsr_across_regions(sustain_regions);
    } else if (!jobs_to_render_.empty()) {
      // One planner decides: the run renders exactly the jobs counted in the
      // total, never a list it re-plans from converted settings.
      SamplePluginParams p = sustain_params();
      p.precomputed_jobs = jobs_to_render_;
      p.failed_jobs_out = &failed_jobs_;
      sustain_regions = run_regions(std::move(p));
    }
    for (Json& region : sustain_regions) {
      // Room for the keys given here and by the arranging after: the
      // record's map copies every entry it holds each time it grows.
      if (region.is_object()) region.get_ref<Json::object_t&>().reserve(region.size() + 12);
      place_in_sustain_layers(region);
      all_regions_.push_back(std::move(region));
    }
  }

  void render_legato_layers() {
    SampleLegatoFn run_legato = options_.services.sample_legato ? options_.services.sample_legato
                                                                : SampleLegatoFn(sample_legato_in_batch);
    for (auto [direction, pairs, layer] : {std::tuple<std::string, std::vector<Json>*, int>{"up", &up_pairs_, 1},
                                           std::tuple<std::string, std::vector<Json>*, int>{"down", &down_pairs_, 2}}) {
      if (pairs->empty()) continue;
      if (cancel_()) {
        perf_log_("[LEGATO BACKEND] cancelled: legato " + direction + " not rendered");
        continue;
      }
      perf_log_(fmt::format("[LEGATO BACKEND] sample_legato entered direction={} number of legato jobs={}",
                            direction, pairs->size()));
      LegatoCall call;
      call.params = shared_.legato_params(direction, *pairs);
      call.plugin = instrument_.target;
      call.progress_callback = progress_cb_;
      call.perf_callback = perf_log_;
      call.should_cancel = shared_.should_cancel;
      call.failed_jobs_out = &failed_jobs_;
      std::vector<Json> regions = run_legato_direction(run_legato, call);
      perf_log_(fmt::format("[LEGATO BACKEND] sample_legato returning region count={} direction={}", regions.size(),
                            direction));
      for (Json& region : regions) {
        region["layerIndex"] = layer;
        region["layerName"] = std::string(LAYER_NAMES[static_cast<std::size_t>(layer)]);
        all_regions_.push_back(std::move(region));
      }
    }
  }

  BatchTiming timing(double t_map) const {
    BatchTiming timing;
    timing.t_map = t_map;
    timing.t_total = wall_seconds() - t_worker_start_;
    timing.t_capture = options_.state_capture_time;
    if (profile_ != nullptr) {
      timing.t_load = profile_->load_time.load();
      timing.t_apply = profile_->apply_time.load();
      timing.t_warmup = profile_->warmup_time.load();
      timing.t_render = profile_->render_time_total.load();
      timing.t_write = profile_->write_time_total.load();
      timing.audio_seconds = profile_->audio_seconds_total.load();
      timing.samples_written = profile_->samples_written_total.load();
    }
    timing.reloaded = options_.reloaded;
    return timing;
  }

  // The project files, the timing summary and the "complete" record.
  Json finish(const std::vector<std::string>& layers) {
    double t_map_start = wall_seconds();
    // From here the regions are one array that the project files and the
    // record only read.
    Json regions(std::move(all_regions_));
    // The record's text of the regions is written while the project files
    // are. The future's end waits for the thread on every path out of here
    // (before the regions it reads end); with no thread to be had, the text
    // is written at get().
    std::future<std::string> regions_text;
    if (options_.emit_record_text) {
      regions_text = std::async(std::launch::async | std::launch::deferred, [&regions] {
        return to_json_text(regions, json_format(JsonStyle::Protocol), 1, region_text_threads());
      });
    }
    bool project_files_failed = false;
    std::string sfz_path;
    // The takes' names last before the files that name them are written.
    if (sustain_folders_synced_.valid()) sustain_folders_synced_.wait();
    try {
      sfz_path = write_batch_project_files(s_.output_dir, s_.project_name, layers, regions, s_.sample_rate);
    } catch (const std::exception& e) {
      stderr_line(std::string("[SAMPLING] Failed to write project files: ") + e.what());
      warnings_.push_back(std::string("Failed to write project files: ") + e.what());
      project_files_failed = true;
      sfz_path = s_.output_dir;
    }
    BatchTiming t = timing(wall_seconds() - t_map_start);
    std::string summary = t.summary();
    stderr_line(summary);
    emit_fn_(log_record(summary));
    perf_log_("postprocess ms " + std::to_string(static_cast<std::int64_t>(t.t_map * 1000.0)));
    perf_log_("batch total ms " + std::to_string(static_cast<std::int64_t>(t.t_total * 1000.0)));
    if (cancel_.hit()) perf_log_(fmt::format("batch cancelled with {} region(s) rendered", regions.size()));

    BatchEnd end;
    end.sfz_path = sfz_path;
    end.layers = layers;
    end.failed_jobs = failed_jobs_;
    end.partial = !failed_jobs_.empty() || project_files_failed || cancel_.hit();
    end.cancelled = cancel_.hit();
    end.ambience_files = ambience_files_;
    end.warnings = warnings_;
    if (regions_text.valid()) {
      options_.emit_record_text(complete_record_text(regions_text.get(), end));
    } else {
      // The regions move into the record and back instead of being copied
      // once more.
      Json complete = complete_record(std::move(regions), end);
      emit_fn_(complete);
      regions = std::move(complete["regions"]);
    }

    Json result = Json::object();
    // Room for every key first: the ordered map copies its entries, regions
    // and all, each time it grows.
    result.get_ref<Json::object_t&>().reserve(4);
    result["sfz_path"] = sfz_path;
    result["regions"] = std::move(regions);
    result["layers"] = Json(layers);
    if (!warnings_.empty()) result["warnings"] = Json(warnings_);
    return result;
  }

  BatchInstrument& instrument_;
  const SamplingSettings& s_;
  std::int64_t latency_;
  bool restored_;
  const EmitFn& emit_fn_;
  BatchOptions& options_;

  // Left by set-up.
  double t_worker_start_ = 0.0;
  PerfCallback perf_log_;
  PluginProfile* profile_ = nullptr;
  std::optional<std::string> render_state_bytes_;
  BatchCancel cancel_;
  SharedSettings shared_;
  // Left by planning.
  std::vector<Json> jobs_to_render_;
  std::vector<Json> up_pairs_, down_pairs_;
  std::int64_t grand_total_ = 0;
  BatchProgress prog_;
  ProgressCallback progress_cb_;
  // What the layers produce.
  std::shared_future<void> sustain_folders_synced_;
  std::vector<Json> all_regions_;
  std::vector<Json> failed_jobs_;
  std::vector<Json> ambience_files_;
  std::vector<std::string> warnings_;
};

}  // namespace

Json render_sampling_batch(BatchInstrument plugin, const SamplingSettings& settings, std::int64_t latency,
                           bool restored, const EmitFn& emit_fn, BatchOptions options) {
  auto clock = offline_midi_clock(settings.midi.tempo);
  return BatchRun(plugin, settings, latency, restored, emit_fn, options).run();
}

Json render_sampling_batch(BatchInstrument plugin, const Json& payload, std::int64_t latency, bool restored,
                           const EmitFn& emit_fn, BatchOptions options) {
  return render_sampling_batch(std::move(plugin), SamplingSettings::from_payload(payload), latency, restored, emit_fn,
                               std::move(options));
}

}  // namespace qm::sampling
