#include "sampling/batch/sampling_batch_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <tuple>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "common/text.hpp"
#include "sampling/batch/region_organise.hpp"
#include "sampling/engine/sfz_text.hpp"
#include "sampling/engine/wav_write.hpp"

namespace qm::sampling {

namespace fs = std::filesystem;
using namespace batch_detail;

namespace {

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

// No instrument written: null, never a path a client would open.
Json sfz_path_value(const std::string& path) { return path.empty() ? Json(nullptr) : Json(path); }

bool holds_legato_takes(const Json& regions) {
  for (const Json& r : regions)
    if (legato_instrument_trigger(r) == std::optional<std::string>("legato")) return true;
  return false;
}

}  // namespace

std::string instrument_region_line(const Json& region, bool with_legato) {
  std::string line = build_sfz_region_line(region);
  // Beside transitions a sustain take would sound with each of them: the
  // triggers keep them apart (a take with a trigger of its own keeps it).
  if (!with_legato) return line;
  // A transition plays only from the notes held before it that it answers
  // to: the up and the down one into a key are told apart by them.
  for (std::string_view field : {"sw_previous", "sw_lolast", "sw_hilast"}) {
    const Json* previous = find_key(region, field);
    if (previous == nullptr || !previous->is_number_integer()) continue;
    const std::string opcode = " " + std::string(field) + "=";
    if (line.find(opcode) == std::string::npos) line += opcode + std::to_string(previous->get<std::int64_t>());
  }
  if (line.find(" trigger=") != std::string::npos) return line;
  if (std::optional<std::string> trigger = legato_instrument_trigger(region)) line += " trigger=" + *trigger;
  return line;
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
    const bool legato = holds_legato_takes(regions);
    // Each region's line is written on its own; the lines are joined in order.
    ordered_parallel_chunked(
        keyed.size(), SFZ_LINES_PER_TASK, region_text_threads(),
        [&](std::size_t k) { return instrument_region_line(regions[keyed[k].second], legato); },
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
      {{"project_name", name_text}, {"layers", layers_text}, {"regions", regions_text}, {"config", config_text}}, file);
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

Json complete_record(Json regions, const BatchEnd& end) {
  Json complete = Json::object();
  // Room for every key first: the ordered map copies its entries, regions
  // and all, each time it grows.
  complete.get_ref<Json::object_t&>().reserve(11);
  complete["type"] = "complete";
  complete["sfz_path"] = sfz_path_value(end.sfz_path);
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
  const std::string sfz_path = text(sfz_path_value(end.sfz_path));
  const std::string success = text(true);
  const std::string layers = text(Json(end.layers));
  const std::string failed = text(Json(end.failed_jobs));
  const std::string partial = text(end.partial);
  const std::string cancelled = text(end.cancelled);
  const std::string ambience = text(Json(end.ambience_files));
  std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"type", type},
      {"sfz_path", sfz_path},
      {"success", success},
      {"regions", regions_text},
      {"samples", regions_text},
      {"layers", layers},
      {"failed_jobs", failed},
      {"partial", partial},
      {"cancelled", cancelled},
      {"ambience_files", ambience},
  };
  std::string warnings;
  if (!end.warnings.empty()) {
    warnings = text(Json(end.warnings));
    members.emplace_back("warnings", warnings);
  }
  return json_object_text(members, protocol);
}

namespace batch_detail {

BatchTiming BatchRun::timing(double t_map) const {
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

Json BatchRun::finish(const std::vector<std::string>& layers) {
  double t_map_start = wall_seconds();
  // The takes' names last before the files that name them are written.
  if (sustain_folders_synced_.valid()) sustain_folders_synced_.wait();
  // Only takes on disk are named: a folder removed or replaced while the run
  // went on took its takes with it.
  if (drop_takes_not_on_disk(all_regions_, failed_jobs_) != 0 && all_regions_.empty()) {
    throw RuntimeError(fmt::format("All {} sampling jobs failed. First error: {}", failed_jobs_.size(),
                                   value_text(value_default(failed_jobs_.front(), "error", nullptr))));
  }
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
  try {
    // A run that made no take (cancelled before its first) names no
    // instrument: the one already in the folder, and a sidecar other
    // projects share, stay as they were.
    if (!regions.empty())
      sfz_path = write_batch_project_files(s_.output_dir, s_.project_name, layers, regions, s_.sample_rate);
  } catch (const std::exception& e) {
    stderr_line(std::string("[SAMPLING] Failed to write project files: ") + e.what());
    warnings_.push_back(std::string("Failed to write project files: ") + e.what());
    project_files_failed = true;
    sfz_path = s_.output_dir;
  }
  // The run reached its end: a rerun into its folder is a new run.
  if (record_) record_->finished();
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
  result["sfz_path"] = sfz_path_value(sfz_path);
  result["regions"] = std::move(regions);
  result["layers"] = Json(layers);
  if (!warnings_.empty()) result["warnings"] = Json(warnings_);
  return result;
}

}  // namespace batch_detail

}  // namespace qm::sampling
