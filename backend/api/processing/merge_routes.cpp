#include "api/processing/merge_routes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/merge_crossfade.hpp"
#include "api/processing/processing_common.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/workspace.hpp"
#include "common/clip_meter.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/real_path.hpp"
#include "common/regex.hpp"
#include "model/audio_convert.hpp"
#include "model/audio_io.hpp"
#include "model/common_gain.hpp"
#include "model/sample_metadata.hpp"
#include "model/wave_merge.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_PREFIX = "qm_merge_";

const Regex& merge_result_name() {
  static const Regex re{std::string(app::MERGE_OUTPUT_NAME_PATTERN)};
  return re;
}

const Regex& merge_preview_name() {
  static const Regex re("__merge_preview__[\\p{L}\\p{N}_-]+\\.wav");
  return re;
}

// A wave record with every edit field present (its defaults where absent).
// `raw` is taken from when it is handed over.
template <typename Raw>
Json wave_record(Raw&& raw) {
  static const std::pair<const char*, Json> defaults[] = {
      {"sample_start", nullptr}, {"sample_end", nullptr}, {"volume", 0.0},      {"pan", 0.0}, {"offset", 0},
      {"semitones", 0.0},        {"loop_start", nullptr}, {"loop_end", nullptr}};
  Json record = Json::object();
  auto& members = record.get_ref<Json::object_t&>();
  members.reserve(1 + std::size(defaults));
  record["sample_path"] = raw.at("sample_path").template get<std::string>();
  for (const auto& [key, fallback] : defaults) {
    if (!raw.contains(key)) {
      record[key] = fallback;
    } else if constexpr (std::is_const_v<std::remove_reference_t<Raw>>) {
      record[key] = raw.at(key);
    } else {
      record[key] = std::move(raw.at(key));
    }
  }
  return record;
}

template <typename Payload>
MergeWavesRequest merge_waves_request(Payload&& payload) {
  constexpr bool owned = !std::is_const_v<std::remove_reference_t<Payload>>;
  MergeWavesRequest r;
  r.output_dir = payload.at("output_dir").template get<std::string>();
  if (const auto it = payload.find("project_name"); it != payload.end() && !it->is_null())
    r.project_name = it->template get<std::string>();
  r.target = wave_record(payload.at("target"));
  if (const auto it = payload.find("source"); it != payload.end() && !it->is_null())
    r.sources.push_back(wave_record(*it));
  if (const auto it = payload.find("sources"); it != payload.end() && !it->is_null()) {
    r.sources.reserve(r.sources.size() + it->size());
    for (auto& s : *it) {
      r.sources.push_back(wave_record(s));
      if constexpr (owned) s = nullptr;
    }
  }
  if (const auto it = payload.find("clip_policy"); it != payload.end() && it->is_string() && *it == "keep")
    r.clip_policy = "keep";
  if (const auto it = payload.find("commit"); it != payload.end()) r.commit = truthy(*it);
  if (const auto it = payload.find("loop_merge"); it != payload.end()) r.loop_merge = truthy(*it);
  return r;
}

std::string wave_stem(const std::string& path) {
  const PathParts parts = split_sample_path(path);
  return clean_output_stem(parts.stem, "wave");
}

// A stem taken into a derived name: a merge's name holds the target's stem
// and a source's, each of which may be as long as a name itself, so each
// keeps under half the room a made name has, its marks and number the rest.
std::string name_part(const std::string& stem) { return app::cut_name_text(stem, app::NAME_TEXT_MAX_BYTES / 2 - 5); }

std::string workspace_of(const std::string& output_dir, const std::optional<std::string>& project_name) {
  return app::get_project_workspace_path(output_dir,
                                         project_name ? std::optional<std::string_view>(*project_name) : std::nullopt);
}

bool inside(const std::string& real, const std::string& folder_real) {
  const std::string prefix = folder_real + "/";
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

// The mix plays at the target's root key (moved with the target's whole
// semitones of retune) and tune, and loops where the common loop lies; none
// when the target carries no sampler settings and no common loop was made.
std::optional<Json> merged_settings(const std::string& target_real, const Json& target, const Json& result) {
  std::optional<Json> settings = read_sample_settings(target_real);
  const Json& loop_start = result.at("loop_start");
  const Json& loop_end = result.at("loop_end");
  const bool looped = loop_start.is_number_integer() && loop_end.is_number_integer();
  if (!settings && !looped) return std::nullopt;
  if (!settings) settings = Json{{"pitch_keycenter", nullptr}, {"fine_tune", 0}};
  Json& s = *settings;
  const Json& semitones = target.value("semitones", Json(0.0));
  if (semitones.is_number() && s.value("pitch_keycenter", Json()).is_number_integer()) {
    const std::int64_t moved = s["pitch_keycenter"].get<std::int64_t>() + round_to_int(semitones.get<double>());
    s["pitch_keycenter"] = std::clamp<std::int64_t>(moved, 0, 127);
  }
  // The target's own loops and markers lay in its own file, not in the mix.
  s.erase("more_loops");
  s.erase("markers");
  s["loop_mode"] = looped ? "loop_forward" : "loop_off";
  s["loop_start"] = looped ? loop_start : Json(nullptr);
  s["loop_end"] = looped ? loop_end : Json(nullptr);
  return settings;
}

// What of the target the mix does not hold, one sentence each: its own
// loops (they lay in its audio) and the chunks that name its frames.
Json merge_losses(const std::string& target_real, const Json& result, const std::vector<std::string>& left_chunks) {
  Json out = Json::array();
  const std::optional<Json> own = read_sample_settings(target_real);
  std::int64_t loops = 0;
  if (own) {
    const Json mode = own->value("loop_mode", Json());
    if (mode.is_string() && mode != "loop_off" && own->value("loop_start", Json()).is_number_integer()) ++loops;
    const Json more = own->value("more_loops", Json());
    if (more.is_array()) loops += static_cast<std::int64_t>(more.size());
  }
  if (loops > 0) {
    const bool common = result.at("loop_start").is_number_integer();
    out.push_back(
        std::string(loops == 1 ? "The target's loop lay" : "The target's " + std::to_string(loops) + " loops lay") +
        " in its own audio and " + (loops == 1 ? "was" : "were") + " not carried into the mix" +
        (common ? ", which loops where the common loop lies." : ", which has no loop."));
  }
  const Json markers = own ? own->value("markers", Json()) : Json();
  if (markers.is_array() && !markers.empty())
    out.push_back("The target's " + std::to_string(markers.size()) + " marker(s) name its own frames, not the mix's, " +
                  "and were left out.");
  if (!left_chunks.empty()) {
    std::string ids;
    for (std::size_t i = 0; i < left_chunks.size(); ++i) ids += (i == 0 ? "\"" : ", \"") + left_chunks[i] + "\"";
    out.push_back("The target's " + ids + (left_chunks.size() == 1 ? " chunk names" : " chunks name") +
                  " its own frames and times, not the mix's, and " + (left_chunks.size() == 1 ? "was" : "were") +
                  " left out.");
  }
  return out;
}

Json db_or_null(const Json& value) {
  if (!value.is_number()) return nullptr;
  const double db = value.get<double>();
  if (!std::isfinite(db)) return nullptr;
  return round_to(db, 2);
}

void check_retune(const Json& wave) {
  const Json& st = wave.at("semitones");
  const double semitones = st.is_number() ? st.get<double>() : 0.0;
  if (!(std::fabs(semitones) <= model::MAX_RETUNE_SEMITONES))
    throw http::HttpError(400,
                          fmt::format("Merge retune is limited to \u00b1{} semitones.", model::MAX_RETUNE_SEMITONES));
}

}  // namespace

MergeWavesRequest MergeWavesRequest::from_json(const Json& payload) { return merge_waves_request(payload); }

MergeWavesRequest MergeWavesRequest::from_json(Json&& payload) { return merge_waves_request(payload); }

MergeFilesRequest MergeFilesRequest::from_json(const Json& payload) {
  MergeFilesRequest r;
  r.output_dir = payload.at("output_dir").get<std::string>();
  if (const auto it = payload.find("project_name"); it != payload.end() && !it->is_null())
    r.project_name = it->get<std::string>();
  if (const auto it = payload.find("paths"); it != payload.end() && !it->is_null())
    r.paths = it->get<std::vector<std::string>>();
  if (const auto it = payload.find("gain_db"); it != payload.end() && it->is_number()) r.gain_db = it->get<double>();
  return r;
}

Json process_merge_waves(MergeWavesRequest request) {
  if (request.sources.empty()) throw http::HttpError(400, "Merge needs at least one source wave.");
  const std::string target_real = app::safe_resolve_path(request.target.at("sample_path").get<std::string>());
  // Each source's record takes its resolved path where it lies.
  for (Json& s : request.sources) s["sample_path"] = app::safe_resolve_path(s.at("sample_path").get<std::string>());
  auto source_real = [&](std::size_t i) -> const std::string& {
    return request.sources[i].at("sample_path").get_ref<const std::string&>();
  };
  if (!fs::exists(target_real)) throw http::HttpError(404, "Target wave file could not be read.");
  for (std::size_t i = 0; i < request.sources.size(); ++i)
    if (!fs::exists(source_real(i)))
      throw http::HttpError(404, "Source wave " + std::to_string(i + 1) + " of " +
                                     std::to_string(request.sources.size()) + " could not be read.");
  check_retune(request.target);
  for (const Json& s : request.sources) check_retune(s);

  const std::string workspace = workspace_of(request.output_dir, request.project_name);
  const std::string out_dir = request.commit ? app::get_project_samples_dir(workspace)
                                             : app::get_project_processed_dir(workspace);
  fs::create_directories(out_dir);
  sweep_pending_temps(out_dir, TEMP_PREFIX);

  const std::string target_stem = name_part(wave_stem(target_real));
  // A commit holds its number from the start, so a second commit running at
  // the same time takes the next one.
  std::string final_path;
  if (request.commit) {
    const std::string suffix = request.sources.size() == 1 ? name_part(wave_stem(source_real(0)))
                                                           : std::to_string(request.sources.size()) + "_waves";
    final_path = claim_asset_path(out_dir, target_stem + "__merge__" + suffix, ".wav");
  } else {
    final_path = (fs::path(out_dir) / ("__merge_preview__" + target_stem + ".wav")).string();
  }

  Json target = request.target;
  target["sample_path"] = target_real;
  // The sources' records move into the render's list: a merge may name
  // tens of thousands, and each is read once more, there.
  const std::size_t source_count = request.sources.size();
  Json sources = Json::array();
  sources.get_ref<Json::array_t&>().reserve(source_count);
  for (Json& s : request.sources) sources.push_back(std::move(s));
  request.sources = {};

  Json result;
  std::vector<std::string> left_chunks;
  try {
    PendingTemp temp(out_dir, TEMP_PREFIX);
    const model::AudioMergeRenderer renderer(analysis::loop_engine_crossfade());
    result = renderer.render(target, nullptr, temp.path(), request.clip_policy, sources, request.loop_merge);
    // Waves without a frame leave nothing to merge: the request's inputs.
    if (model::sound_file_info(temp.path()).frames <= 0) throw ValueError("merged output is empty");
    if (const std::optional<Json> settings = merged_settings(target_real, request.target, result)) {
      embed_sample_settings(temp.path(), "WAV", *settings, final_path);
      // An AIFF target's ranges and gain are still true of the mix.
      model::add_wav_instrument_and_markers(temp.path(), *settings);
    }
    // The mix takes the target's speakers and precision where it has them.
    model::keep_wav_extension(target_real, temp.path());
    left_chunks = model::carry_wav_info_list(target_real, temp.path());
    temp.move_to(final_path);
  } catch (const std::exception& e) {
    if (request.commit) {
      std::error_code ec;
      fs::remove(final_path, ec);
    }
    // A wave that is no audio or cannot be read, or offsets no merge can
    // span, are the request's.
    throw http::HttpError(http::step_failure(e).status(), std::string("Merge failed: ") + e.what());
  }
  Json reply{{"status", "success"},
             {"file_path", final_path},
             {"name", app::last_component(final_path)},
             {"sample_rate", result.at("sample_rate")},
             {"channels", result.at("channels")},
             {"output_frames", result.at("output_frames")},
             {"peak_db", db_or_null(result.at("peak_db"))},
             {"pre_clip_peak_db", db_or_null(result.at("pre_clip_peak_db"))},
             {"clipped", result.at("clipped")},
             {"applied_gain_db", round_to(result.at("applied_gain_db").get<double>(), 3)},
             {"resampled", result.at("resampled")},
             {"source_sample_rate", result.at("source_sample_rate")},
             {"source_count", result.at("source_count")},
             {"loop_start", result.at("loop_start")},
             {"loop_end", result.at("loop_end")},
             {"commit", request.commit}};
  Json warnings = merge_losses(target_real, result, left_chunks);
  // The mix is stored as float: what it holds at full scale as DC is named
  // as every rewrite names it.
  if (const std::int64_t held = held_full_scale(model::load_audio_as_channel_first(final_path).first, "FLOAT");
      held > 0)
    warnings.push_back(held_full_scale_warning(app::last_component(final_path), held));
  if (!warnings.empty()) reply["warnings"] = warnings;
  return reply;
}

Json process_merge_cleanup(const MergeFilesRequest& request) {
  const std::string workspace = workspace_of(request.output_dir, request.project_name);
  const std::string samples = real_path(app::get_project_samples_dir(workspace));
  const std::string processed = real_path(app::get_project_processed_dir(workspace));
  Json removed = Json::array();
  for (const std::string& text : request.paths) {
    if (text.empty()) continue;
    const std::string real = real_path(text);
    if (!inside(real, samples) && !inside(real, processed)) continue;
    // Only what the merge route writes may go: a project's own samples stay.
    const std::string name = app::last_component(real);
    if (!merge_result_name().fullmatch(name) && !merge_preview_name().fullmatch(name)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(real, ec)) || ec) continue;
    if (!fs::remove(real, ec) || ec) continue;
    removed.push_back(real);
  }
  return Json{{"status", "success"}, {"removed", std::move(removed)}};
}

Json process_merge_scale(const MergeFilesRequest& request) {
  if (!std::isfinite(request.gain_db)) throw http::HttpError(400, "Merge level needs a finite gain.");
  const std::string workspace = workspace_of(request.output_dir, request.project_name);
  const std::string samples = real_path(app::get_project_samples_dir(workspace));
  std::vector<fs::path> accepted;
  for (const std::string& text : request.paths) {
    const std::string real = text.empty() ? std::string() : real_path(text);
    std::error_code ec;
    const bool ok = !real.empty() && inside(real, samples) && fs::is_regular_file(fs::symlink_status(real, ec)) &&
                    !ec && merge_result_name().fullmatch(app::last_component(real));
    if (!ok) throw http::HttpError(400, "Not a merge result in this project: " + app::last_component(text));
    accepted.emplace_back(real);
  }
  // A sample that is no number refuses the whole set before any file is
  // replaced; what a scaled file holds at full scale as DC is named as
  // every rewrite names it.
  Json warnings = Json::array();
  const auto inspect = [&](const fs::path& path, const AudioBuffer<double>& scaled) {
    const std::string name = path.filename().string();
    if (const std::int64_t bad = nonfinite_samples(scaled); bad > 0)
      throw http::HttpError(422, nonfinite_refusal(name, bad));
    // A file listed twice is scaled once, and named once.
    if (const std::int64_t held = held_full_scale(scaled, "FLOAT"); held > 0) {
      const std::string said = held_full_scale_warning(name, held);
      if (std::find(warnings.begin(), warnings.end(), Json(said)) == warnings.end()) warnings.push_back(said);
    }
  };
  try {
    model::apply_common_gain(accepted, request.gain_db, inspect);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    // A file that is no audio the reader takes is the request's, as the
    // merge itself answers it.
    throw http::HttpError(http::step_failure(e).status(), std::string("Merge level failed: ") + e.what());
  }
  Json reply{
      {"status", "success"}, {"scaled", static_cast<std::int64_t>(accepted.size())}, {"gain_db", request.gain_db}};
  if (!warnings.empty()) reply["warnings"] = std::move(warnings);
  return reply;
}

void install_merge_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_owning_json_route_handler("process_merge_waves", [](Json&& payload, http::Request&) {
      return process_merge_waves(MergeWavesRequest::from_json(std::move(payload)));
    });
    app::bind_json_route_handler("process_merge_cleanup", [](const Json& payload, http::Request&) {
      return process_merge_cleanup(MergeFilesRequest::from_json(payload));
    });
    app::bind_json_route_handler("process_merge_scale", [](const Json& payload, http::Request&) {
      return process_merge_scale(MergeFilesRequest::from_json(payload));
    });
  });
}

}  // namespace qm::api
