#include "api/import/kontakt_routes.hpp"

#include "api/import/import_result_guards.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "formats/kontakt/nki_importer.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

// The folder part of the path as written; "." for a bare file name.
std::string instrument_folder(const std::string& path) {
  const std::string folder = parent_folder(path);
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

Json load_nki_endpoint(const Json& payload) {
  const std::string path = payload.at("nki_path").get<std::string>();
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "Kontakt file not found: " + path);
  app::require_openable_file(path);
  log_line("NKI LOAD", "Selected: " + path);
  const std::string folder = instrument_folder(path);
  std::optional<Json> result = formats::kontakt::read_nki(path, folder);
  if (!result) throw HttpError(400, kontakt_refusal("Failed to parse Kontakt file: "));
  // Only a file read as Kontakt makes its folder a root; one that holds
  // nothing of Kontakt's is refused first. A bare file name would make the
  // backend's own working folder a root.
  refuse_foreign_kontakt_file(*result);
  if (folder != ".") app::keep_place(abs_path(folder), app::PlaceOrigin::Picked);
  return answer_kontakt_result(std::move(result));
}

void install_kontakt_routes() {
  app::bind_json_route_handler("load_nki_endpoint",
                               [](const Json& payload, http::Request&) { return load_nki_endpoint(payload); });
  set_project_load_branch("Kontakt", [](const ProjectLoadRequest& request) {
    return answer_kontakt_result(formats::kontakt::read_nki(request.path, instrument_folder(request.path)));
  });
}

}  // namespace qm::api
