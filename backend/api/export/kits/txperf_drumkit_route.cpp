#include "api/export/kits/txperf_drumkit_route.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/kit_stereo_drums.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
namespace tx = qm::formats::tx16wx;

constexpr const char* LOG_TAG = "TXPERF DRUM EXPORT";

Json or_empty(const Json& value, Json empty) { return qm::truthy(value) ? value : empty; }

// The payload's value under `key`, taken out of it; `empty` for an empty one.
Json taken_or_empty(Json& payload, const char* key, Json empty) {
  const auto found = payload.is_object() ? payload.find(key) : payload.end();
  if (found == payload.end() || !qm::truthy(*found)) return empty;
  return std::move(*found);
}

// The kit's state with the payload's layers and regions taken over: the
// route reads them nowhere else, and a bank's kit is thousands of records.
Json project_state(Json& payload) {
  const Json& kit_name = model::entry(payload, "kit_name");
  Json state = Json::object();
  state["kitName"] = qm::truthy(kit_name) ? kit_name : model::entry(payload, "project_name");
  state["keyIcons"] = or_empty(model::entry(payload, "key_icons"), Json::object());
  state["keyFamilies"] = or_empty(model::entry(payload, "key_families"), Json::object());
  state["keyNames"] = or_empty(model::entry(payload, "key_names"), Json::object());
  // The layers as sent: the model plays a drum over a key range on each of
  // its keys, the way it played, and the bundle's own steps spread them so.
  state["layers"] = taken_or_empty(payload, "layers", Json::array());
  state["regions"] = taken_or_empty(payload, "regions", Json::array());
  return state;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.push_back(item.is_string() ? item.get<std::string>() : qm::value_text(item));
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::size_t key_count(const Json& model) {
  const Json& keys = model::entry(model, "keys");
  return keys.is_array() ? keys.size() : 0;
}

// Every sample file the bundle copies must be one the backend may read: the
// copies land in a folder that then becomes servable.
// The list under `key`, where it lies; an empty one for anything else.
const Json& list_at(const Json& record, const char* key) {
  static const Json none = Json::array();
  const Json& value = model::entry(record, key);
  return value.is_array() ? value : none;
}

std::vector<fs::path> kit_sources(const Json& model) {
  ExportSourceList sources;
  std::unordered_set<std::string> named;
  // Read where they lie: the keys are the whole kit model.
  for (const Json& key : list_at(model, "keys")) {
    for (const Json& layer : list_at(key, "velocityLayers")) {
      for (const Json& cell : list_at(layer, "roundRobins")) {
        const Json& source = model::entry(cell, "sourcePath");
        if (!qm::truthy(source)) continue;
        const std::string text = qm::value_text(source);
        // A file the cells name again was checked where it was first named.
        if (!named.insert(text).second) continue;
        std::error_code ec;
        if (fs::is_regular_file(text, ec)) sources.add(checked_export_source(text, fs::path()));
      }
    }
  }
  return sources.take();
}

// The kit as the writer's model builder and validator judge it.
struct JudgedKit {
  Json state;
  Json model;
  Json report;
  std::vector<std::string> errors;
  bool strict = true;
};

JudgedKit judge_kit(Json& payload) {
  JudgedKit kit;
  kit.state = project_state(payload);
  qm::return_freed_memory();
  kit.model = tx::build_txperf_drum_model(kit.state, true);
  qm::return_freed_memory();
  kit.strict = flag_or_default(payload, "strict_rectangular", true);
  kit.report = tx::validate_txperf_drum_kit(kit.model, kit.strict);
  kit.errors = texts_of(model::entry(kit.report, "errors"));
  return kit;
}

Json validation_reply(const JudgedKit& kit) {
  Json reply = Json::object();
  reply["status"] = kit.errors.empty() ? "ok" : "invalid";
  reply["errors"] = model::entry(kit.report, "errors");
  reply["warnings"] = model::entry(kit.report, "warnings");
  reply["key_count"] = key_count(kit.model);
  return reply;
}

// Each region of the layers as many times as it plays: a drum over a key
// range (lokey below hikey) once on each key of it, as drums_on_each_key
// spreads it.
std::vector<const Json*> spread_records(const Json& layers) {
  std::vector<const Json*> out;
  if (!layers.is_array()) return out;
  for (const Json& layer : layers) {
    const Json& list = model::entry(layer, "regions");
    if (!layer.is_object() || !list.is_array()) continue;
    for (const Json& region : list) {
      const auto keys = model::drum_spread_keys(region);
      out.insert(out.end(), keys ? static_cast<std::size_t>(keys->second - keys->first + 1) : 1, &region);
    }
  }
  return out;
}

// The spread layers with their merged pairs, made whole.
Json merged_layers(const SpreadStereoDrums& spread) {
  Json out = Json::array();
  const Json& layers = spread.layers();
  for (std::size_t g = 0; g < layers.size(); ++g) {
    const Json& layer = layers[g];
    const Json& list = model::entry(layer, "regions");
    if (!layer.is_object() || !list.is_array()) {
      out.push_back(layer);
      continue;
    }
    // Room for every member first: grown after its regions are in, the
    // record would copy them all to make room.
    Json rebuilt = qm::object_with_room(layer.size());
    for (auto it = layer.begin(); it != layer.end(); ++it) {
      if (it.key() != "regions") {
        rebuilt[it.key()] = it.value();
        continue;
      }
      Json regions = Json::array();
      for (std::size_t i = 0; i < spread.size(g); ++i)
        if (!spread.dropped(g, i)) regions.push_back(spread.item(g, i));
      rebuilt["regions"] = std::move(regions);
    }
    out.push_back(std::move(rebuilt));
  }
  return out;
}

// The route's own steps once the frame's checks passed: the FX bake, the
// bundle, the log line and the merged warnings.
Json write_bundle(const Json& payload, JudgedKit& kit, const std::string& output_dir, bool in_place) {
  const app::ExportBuildFolder bake;
  // A drum over a key range plays on each of its keys: the bake renders and
  // the merge pairs its halves key by key. The state's lists are handed on
  // from step to step, not copied.
  const Json& sent = kit.state["layers"];
  // Its drums play through once; a source of more than two channels is refused before this.
  std::vector<std::string> losses = model::kit_loss_warnings("A TX16Wx kit", spread_records(sent), {false, false});
  std::vector<std::string> stereo_warnings;
  Json fx_report;
  if (!fx_bake_would_apply() && qm::truthy(sent) && sent.is_array() && !qm::truthy(kit.state["regions"])) {
    // Nothing to render and only layers: each drum on each key is where its
    // record lies, made whole only when a stereo pair merged on it.
    fx_report = bake_fx_for_drum_export(Json::array(), Json::array(), bake.path(), LOG_TAG, true).report;
    // A stereo drum read as two hard-panned halves becomes one stereo
    // sample: a kit key's cells are takes, so the halves cannot both play.
    const SpreadStereoDrums stereo(std::move(kit.state["layers"]), bake.path());
    stereo_warnings = stereo.warnings;
    if (stereo.merged != 0) {
      kit.state["layers"] = merged_layers(stereo);
      kit.model = tx::build_txperf_drum_model(kit.state);
    }
  } else {
    DrumFxBakeResult fx = bake_fx_for_drum_export(drums_on_each_key(std::move(kit.state["layers"])),
                                                  std::move(kit.state["regions"]), bake.path(), LOG_TAG, true);
    fx_report = std::move(fx.report);
    const bool baked = model::entry(fx_report, "applied") == true;
    StereoDrumMerge stereo = merge_stereo_drum_halves(std::move(fx.layers), std::move(fx.regions), bake.path());
    stereo_warnings = std::move(stereo.warnings);
    if (baked || stereo.merged != 0) {
      kit.state["layers"] = std::move(stereo.layers);
      kit.state["regions"] = std::move(stereo.regions);
      kit.model = tx::build_txperf_drum_model(kit.state);
    }
  }
  // The body's records the model was built from are let go by now (unless
  // the model was built again from merged ones): their pages go back before
  // the bundle's samples are written.
  qm::return_freed_memory();
  const auto write = [&](const fs::path& folder) {
    try {
      return tx::export_txperf_drum_kit(kit.model, folder.string(), kit.strict, false,
                                        qm::truthy(model::entry(payload, "matrices_subdir")),
                                        qm::truthy(model::entry(payload, "write_manifest")));
    } catch (const qm::ValueError& error) {
      throw http::HttpError(400, std::string("TXPERF export blocked:\n") + error.what());
    }
  };
  // A new bundle is written hidden and appears whole under its name: a
  // killed or failed export leaves no half a bundle to refuse the retry.
  // An existing one the request may overwrite is updated where it is, each
  // file replaced whole.
  const Json result = in_place ? write(fs::path(output_dir)) : write_staged_set(fs::path(output_dir), write);

  qm::log_line(LOG_TAG, "bundle=" + qm::value_text(result["bundle_dir"]) +
                            " keys=" + qm::value_text(result["key_count"]) +
                            " matrices=" + qm::value_text(result["matrix_count"]) +
                            " samples=" + qm::value_text(result["sample_count"]));
  const Json& validation_warnings = model::entry(kit.report, "warnings");
  Json warnings = validation_warnings.is_array() ? validation_warnings : Json::array();
  const Json& written = model::entry(result, "warnings");
  if (written.is_array()) {
    for (const Json& warning : written) {
      if (std::find(validation_warnings.begin(), validation_warnings.end(), warning) == validation_warnings.end()) {
        warnings.push_back(warning);
      }
    }
  }
  for (std::string& warning : stereo_warnings) warnings.push_back(std::move(warning));
  for (std::string& w : losses) warnings.push_back(std::move(w));
  Json reply = Json::object();
  reply["status"] = "success";
  for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = it.value();
  reply["errors"] = Json::array();
  reply["warnings"] = std::move(warnings);
  attach_fx_export_warnings(reply, fx_report);
  return reply;
}

// The kit is judged first; a kit with errors is refused before its folder
// unless only the judgement was asked for. The bundle is a folder named
// after the kit.
SamplerExportFormat bundle_format(Json& payload, JudgedKit& kit, bool validate_only) {
  SamplerExportFormat format;
  format.word = "TXPERF";
  format.log_tag = LOG_TAG;
  format.check_model = [&payload, &kit, validate_only] {
    kit = judge_kit(payload);
    if (!validate_only && !kit.errors.empty())
      throw http::HttpError(400, "TXPERF export blocked:\n" + joined_lines(kit.errors));
  };
  format.source_files = [&kit](const Json&) { return kit_sources(kit.model); };
  format.name_output = [&kit](SamplerExportTarget& target) {
    target.output_path = target.output_dir / tx::sanitize_tx_name(model::entry(kit.model, "kitName"), "Drum Kit");
  };
  format.failure_text = [](const std::exception& e) {
    return std::string("TXPERF drum kit export failed: ") + e.what();
  };
  return format;
}

}  // namespace

Json export_project_txperf_drumkit(const Json& payload) {
  Json own = payload;
  return export_project_txperf_drumkit(std::move(own));
}

Json export_project_txperf_drumkit(Json&& payload) {
  const bool validate_only = qm::truthy(model::entry(payload, "validate_only"));
  JudgedKit kit;
  return run_export_frame<Json>(
      bundle_format(payload, kit, validate_only), read_sampler_export_request(payload),
      [&](const SamplerExportTarget& target, const SamplerExportRequest& request) {
        if (validate_only) return validation_reply(kit);
        std::error_code ec;
        const bool exists = fs::exists(fs::symlink_status(target.output_path, ec));
        return write_bundle(payload, kit, target.output_dir.string(), request.overwrite && exists);
      },
      validate_only);
}

void install_txperf_drumkit_route() {
  app::bind_owning_json_route_handler("export_project_txperf_drumkit", [](Json&& payload, http::Request&) {
    return export_project_txperf_drumkit(std::move(payload));
  });
}

}  // namespace qm::api
