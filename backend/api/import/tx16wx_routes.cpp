#include "api/import/tx16wx_routes.hpp"

#include <optional>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "formats/tx16wx/tx_xml.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

// The folder part of the path as written; "." when it has none.
std::string folder_as_written(const std::string& path) {
  const std::string folder = parent_folder(path);
  return folder.empty() ? std::string(".") : folder;
}

// A program or performance names its samples wherever they lie (absolute
// paths, ".."): the folders of its result are allowed for this session
// only, the folder it reports never as the working folder for a file named
// by a relative path.
void register_result_roots(const RequestRoots& roots, const Json& result) {
  const Json* folder = find_key(result, "extracted_samples_dir");
  if (truthy(folder) && folder->is_string()) roots.session_folder(folder->get<std::string>());
  const Json* regions = find_key(result, "regions");
  if (regions == nullptr || !regions->is_array()) return;
  for (const Json& region : *regions) {
    const Json* sample = find_key(region, "absolute_path");
    app::keep_sample_folder(sample != nullptr && sample->is_string() ? sample->get<std::string>() : "");
  }
}

bool empty_list(const Json& record, const char* key) {
  const Json* list = find_key(record, key);
  return !truthy(list);
}

// The performance's problems when it loaded nothing at all.
std::optional<std::string> nothing_loaded(const Json& result) {
  const Json report = value_default(result, "import_report", Json::object());
  const Json* errors = truthy(report) ? find_key(report, "errors") : nullptr;
  if (!truthy(errors) || !errors->is_array()) return std::nullopt;
  if (!empty_list(result, "regions") || !empty_list(result, "unresolved_regions")) return std::nullopt;
  std::string detail;
  for (const Json& error : *errors) {
    if (!detail.empty()) detail += " ";
    detail += value_text(error);
  }
  return detail;
}

// The reader's reason for a file it gave nothing for, as the answer's text.
std::string refusal_text(const char* opening, const char* fallback) {
  const std::string reason = formats::tx16wx::last_tx_read_refusal();
  return std::string(opening) + (reason.empty() ? std::string(fallback) : reason) + ".";
}

}  // namespace

TxLoadRequest TxLoadRequest::from_json(const Json& payload, const char* path_key) {
  return TxLoadRequest{payload.at(path_key).get<std::string>()};
}

Json load_txprog_endpoint(const TxLoadRequest& request) {
  const std::string& path = request.path;
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "TxProg file not found: " + path);
  log_line("TXPROG LOAD", "Selected: " + path);
  const std::string folder = folder_as_written(path);
  const RequestRoots roots(path);
  roots.folder(folder);
  std::optional<Json> result = formats::tx16wx::read_txprog(path, folder);
  if (!result)
    throw HttpError(400,
                    refusal_text("Failed to parse TxProg file: ", "the file is no TX16Wx program the reader can read"));
  refuse_unplayable(*result, last_component(path));
  register_result_roots(roots, *result);
  return std::move(sampling::with_instrument_map_modes(*result));
}

Json load_txperf_endpoint(const TxLoadRequest& request) {
  const std::string& path = request.path;
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "TxPerf file not found: " + path);
  log_line("TXPERF LOAD", "Selected: " + path);
  const RequestRoots roots(path);
  roots.folder(folder_as_written(path));
  std::optional<Json> result = formats::tx16wx::read_txperf(path);
  if (!result)
    throw HttpError(400, refusal_text("Failed to parse TxPerf file: ",
                                      "the file is no TX16Wx performance the reader can read"));
  if (std::optional<std::string> problems = nothing_loaded(*result)) throw HttpError(422, *problems);
  register_result_roots(roots, *result);
  refuse_unplayable(*result, last_component(path));
  return std::move(*result);
}

void install_tx16wx_routes() {
  app::bind_json_route_handler("load_txprog_endpoint", [](const Json& payload, http::Request&) {
    return load_txprog_endpoint(TxLoadRequest::from_json(payload, "txprog_path"));
  });
  app::bind_json_route_handler("load_txperf_endpoint", [](const Json& payload, http::Request&) {
    return load_txperf_endpoint(TxLoadRequest::from_json(payload, "txperf_path"));
  });
  // A program opened as a project: the reader's result as it is, its folder
  // the one the loader has already allowed.
  set_project_load_branch("TX16Wx", [](const ProjectLoadRequest& request) {
    std::optional<Json> result = formats::tx16wx::read_txprog(request.path, request.folder);
    if (!result)
      throw HttpError(400, refusal_text("Failed to parse TX16Wx (.txprog) file: ",
                                        "the file is no TX16Wx program the reader can read"));
    refuse_unplayable(*result, last_component(request.path));
    return std::move(*result);
  });
}

}  // namespace qm::api
