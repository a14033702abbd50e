#include "api/export/kits/txperf_drumkit_route.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "formats/tx16wx/txperf_drum_model.hpp"
#include "formats/tx16wx/txperf_export.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
namespace tx = qm::formats::tx16wx;

constexpr const char* LOG_TAG = "TXPERF DRUM EXPORT";

Json or_empty(const Json& value, Json empty) { return qm::truthy(value) ? value : empty; }

Json project_state(const Json& payload) {
  const Json& kit_name = model::entry(payload, "kit_name");
  Json state = Json::object();
  state["kitName"] = qm::truthy(kit_name) ? kit_name : model::entry(payload, "project_name");
  state["keyIcons"] = or_empty(model::entry(payload, "key_icons"), Json::object());
  state["keyFamilies"] = or_empty(model::entry(payload, "key_families"), Json::object());
  state["keyNames"] = or_empty(model::entry(payload, "key_names"), Json::object());
  state["layers"] = or_empty(model::entry(payload, "layers"), Json::array());
  state["regions"] = or_empty(model::entry(payload, "regions"), Json::array());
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
void refuse_unreadable_sources(const Json& model, const fs::path& bake_dir) {
  for (const Json& key : or_empty(model::entry(model, "keys"), Json::array())) {
    for (const Json& layer : or_empty(model::entry(key, "velocityLayers"), Json::array())) {
      for (const Json& cell : or_empty(model::entry(layer, "roundRobins"), Json::array())) {
        const Json& source = model::entry(cell, "sourcePath");
        if (!qm::truthy(source)) continue;
        const std::string text = qm::value_text(source);
        std::error_code ec;
        if (fs::is_regular_file(text, ec)) checked_export_source(text, bake_dir);
      }
    }
  }
}

// Removes the temporary folder whatever happens after it was made.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() { app::safe_cleanup_temp_dir(path); }
};

Json run(const Json& payload) {
  const Json state = project_state(payload);
  Json model = tx::build_txperf_drum_model(state);
  const bool strict = flag_or_default(payload, "strict_rectangular", true);
  const Json report = tx::validate_txperf_drum_kit(model, strict);
  const std::vector<std::string> errors = texts_of(model::entry(report, "errors"));
  if (qm::truthy(model::entry(payload, "validate_only"))) {
    Json reply = Json::object();
    reply["status"] = errors.empty() ? "ok" : "invalid";
    reply["errors"] = model::entry(report, "errors");
    reply["warnings"] = model::entry(report, "warnings");
    reply["key_count"] = key_count(model);
    return reply;
  }
  if (!errors.empty()) throw http::HttpError(400, "TXPERF export blocked:\n" + joined_lines(errors));
  const std::string output_dir = qm::strip(text_or_empty(model::entry(payload, "output_dir")));
  check_output_folder("TXPERF", output_dir);
  const std::string bundle = tx::sanitize_tx_name(model::entry(model, "kitName"), "Drum Kit");
  app::file_exists_conflict((fs::path(output_dir) / bundle).string(), qm::truthy(model::entry(payload, "overwrite")));
  app::register_allowed_root(output_dir);

  TempDirGuard bake{app::get_temp_export_dir()};
  const DrumFxBakeResult fx = bake_fx_for_drum_export(state["layers"], state["regions"], bake.path, LOG_TAG, true);
  if (model::entry(fx.report, "applied") == true) {
    Json baked_state = state;
    baked_state["layers"] = fx.layers;
    baked_state["regions"] = fx.regions;
    model = tx::build_txperf_drum_model(baked_state);
  }
  refuse_unreadable_sources(model, bake.path);
  Json result;
  try {
    result = tx::export_txperf_drum_kit(model, output_dir, strict, false,
                                        qm::truthy(model::entry(payload, "matrices_subdir")),
                                        qm::truthy(model::entry(payload, "write_manifest")));
  } catch (const qm::ValueError& error) {
    throw http::HttpError(400, std::string("TXPERF export blocked:\n") + error.what());
  }

  qm::log_line(LOG_TAG, "bundle=" + qm::value_text(result["bundle_dir"]) +
                            " keys=" + qm::value_text(result["key_count"]) +
                            " matrices=" + qm::value_text(result["matrix_count"]) +
                            " samples=" + qm::value_text(result["sample_count"]));
  const Json& validation_warnings = model::entry(report, "warnings");
  Json warnings = validation_warnings.is_array() ? validation_warnings : Json::array();
  const Json& written = model::entry(result, "warnings");
  if (written.is_array()) {
    for (const Json& warning : written) {
      if (std::find(validation_warnings.begin(), validation_warnings.end(), warning) == validation_warnings.end()) {
        warnings.push_back(warning);
      }
    }
  }
  Json reply = Json::object();
  reply["status"] = "success";
  for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = it.value();
  reply["errors"] = Json::array();
  reply["warnings"] = std::move(warnings);
  attach_fx_export_warnings(reply, fx.report);
  return reply;
}

}  // namespace

Json export_project_txperf_drumkit(const Json& payload) {
  try {
    return run(payload);
  } catch (...) {
    // A folder named under a file, a template that is no pack: the request's.
    throw_export_failure(std::current_exception(), "TXPERF drum kit", LOG_TAG);
  }
}

void install_txperf_drumkit_route() {
  app::bind_json_route_handler("export_project_txperf_drumkit", [](const Json& payload, http::Request&) {
    return export_project_txperf_drumkit(payload);
  });
}

}  // namespace qm::api
