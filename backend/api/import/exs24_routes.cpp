#include "api/import/exs24_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/file_names.hpp"
#include "app/app_routes.hpp"
#include "app/storage/audio_store.hpp"
#include "http/upload_staging.hpp"
#include "common/background_release.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_importer.hpp"
#include "formats/exs24/exs24_service.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

std::string count_text(const Json& report, const char* key) {
  const Json* value = find_key(report, key);
  return value == nullptr ? std::string("0") : value_text(*value);
}

HttpError preparation_refusal(const formats::exs24::EXS24PreparationError& error) {
  const bool missing = error.code() == formats::exs24::ERROR_SOURCE_NOT_FOUND ||
                       error.code() == formats::exs24::ERROR_SOURCE_PATH_MISSING;
  return HttpError(missing ? 404 : 422, error.message());
}

Json read_instrument(const std::string& exs_path, const std::optional<std::vector<std::string>>& search_roots,
                     const std::optional<std::string>& map_mode) {
  formats::exs24::ReadOptions options;
  options.search_roots = search_roots;
  options.user_selected_map_mode = map_mode ? Json(*map_mode) : Json(nullptr);
  try {
    return formats::exs24::read_exs24(exs_path, std::nullopt, options);
  } catch (const formats::exs24::EXS24PreparationError& error) {
    throw preparation_refusal(error);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse EXS24 file: ", error);
  }
}

// Moves the staged upload over `target` (a file there is replaced); the
// staging folder may lie on another file system.
void move_staged(const std::string& staged, const std::string& target) {
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (!ec) return;
  if (ec.value() != EXDEV) throw OSError(os_error_message(ec.value(), staged), ec.value());
  atomic_copy_file(staged, target);
  fs::remove(staged, ec);
}

}  // namespace

EXS24LoadRequest EXS24LoadRequest::from_json(const Json& payload) {
  EXS24LoadRequest request;
  request.exs_path = payload.at("exs_path").get<std::string>();
  if (const Json* roots = find_key(payload, "search_roots"); roots != nullptr && roots->is_array())
    request.search_roots = roots->get<std::vector<std::string>>();
  if (const Json* mode = find_key(payload, "map_mode"); mode != nullptr && mode->is_string())
    request.map_mode = mode->get<std::string>();
  return request;
}

Json load_exs24(const std::string& exs_path, const std::optional<std::vector<std::string>>& search_roots,
                const std::optional<std::string>& map_mode) {
  // However the load ends, the indexes of its search folders and the
  // instrument's plan are freed by then: their pages go back rather than
  // stay held after it.
  struct GiveBack {
    ~GiveBack() { return_freed_memory(); }
  } give_back;
  std::string exs_dir = parent_folder(abs_path(exs_path));
  if (exs_dir.empty()) exs_dir = ".";
  const RequestRoots registrar(exs_path);
  registrar.folder(exs_dir);
  // The request's search folders outside the instrument's own are places
  // to look in, not folders the user picked: the storage layer keeps them
  // only where the gate admits.
  const std::string exs_real = real_path(abs_path(exs_dir));
  std::vector<std::string> named_places;
  const auto named_to_search = [&](const std::string& folder) {
    const std::string real = real_path(abs_path(folder));
    if (is_within(real, exs_real)) return false;
    return std::any_of(named_places.begin(), named_places.end(),
                       [&real](const std::string& place) { return is_within(real, place); });
  };
  const auto hand_over = [&](const std::string& folder) {
    if (named_to_search(folder)) {
      registrar.searched_folder(folder);
    } else {
      registrar.folder(folder);
    }
  };
  for (const std::string& entry : search_roots.value_or(std::vector<std::string>{})) {
    const std::string candidate = !entry.empty() && entry.front() == '/' ? entry : path_join(exs_dir, entry);
    named_places.push_back(real_path(abs_path(candidate)));
    hand_over(candidate);
  }

  const Json result = read_instrument(exs_path, search_roots, map_mode);

  const Json report = value_default(result, "import_report", Json::object());
  const Json searched = value_default(report, "search_roots", Json::array());
  if (searched.is_array())
    for (const Json& root : searched)
      if (root.is_string()) hand_over(root.get<std::string>());
  const Json regions = value_default(result, "regions", Json::array());
  if (regions.is_array())
    for (const Json& region : regions) {
      const Json* sample = find_key(region, "absolute_path");
      app::keep_sample_folder(sample != nullptr && sample->is_string() ? sample->get<std::string>() : "");
    }
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, "EXS24 loaded but no playable zones were found. Zones: " + count_text(report, "zones_seen") +
                             ", skipped: " + count_text(report, "zones_skipped") +
                             ", samples missing: " + count_text(report, "samples_missing") + ", ambiguous: " +
                             count_text(report, "samples_ambiguous") + "." + missing_samples_named(result));
  refuse_unplayable(result, last_component(exs_path));
  return result;
}

Json load_exs24_endpoint(const EXS24LoadRequest& request) {
  if (request.exs_path.empty() || !exists_follow(request.exs_path))
    throw HttpError(404, "EXS24 file not found: " + request.exs_path);
  // The file is judged before any search folder is looked at: a wrong file
  // is refused at once, however many folders come with it.
  try {
    (void)formats::exs24::service_detail::validated_source_path(request.exs_path);
  } catch (const formats::exs24::EXS24PreparationError& error) {
    throw preparation_refusal(error);
  }
  // Each search folder is walked for the samples, up to thousands of files
  // each: a list of thousands would hold the request for minutes.
  if (request.search_roots && request.search_roots->size() > MAX_EXS24_SEARCH_ROOTS) {
    throw HttpError(422, "An EXS24 load takes at most " + std::to_string(MAX_EXS24_SEARCH_ROOTS) + " search folders; " +
                             std::to_string(request.search_roots->size()) + " were given.");
  }
  log_line("EXS24 LOAD", "Selected: " + request.exs_path);
  return load_exs24(request.exs_path, request.search_roots, request.map_mode);
}

Json load_exs24_upload_endpoint(http::Request& request) {
  const std::optional<std::string> filename_header = request.header("X-Filename");
  const UploadName name = upload_name(filename_header, "instrument.exs", "instrument");
  app::refuse_overlong_file_name(name.stem + ".exs", "X-Filename");
  const app::StagedUpload staged = app::stream_upload_to_staging(request, ".exs", "EXS24");
  StagedFile guard{staged.path};
  const std::string workspace = app::materialized_dir_for_digest(staged.digest, "EXS24");
  const std::string temp_path = path_join(workspace, name.stem + ".exs");
  move_staged(staged.path, temp_path);
  guard.path.clear();  // the instrument now lives in its private folder
  log_line("EXS24 LOAD-UPLOAD", name.decoded + " -> " + temp_path);
  return load_exs24(temp_path, std::vector<std::string>{workspace}, std::nullopt);
}

void install_exs24_routes() {
  app::bind_json_route_handler("load_exs24_endpoint", [](const Json& payload, http::Request&) {
    return load_exs24_endpoint(EXS24LoadRequest::from_json(payload));
  });
  app::bind_json_route_handler("load_exs24_upload_endpoint",
                               [](const Json&, http::Request& request) { return load_exs24_upload_endpoint(request); });
  // The project loader opens an instrument with its own folder (as written)
  // as the one search root.
  set_project_load_branch("EXS24", [](const ProjectLoadRequest& request) {
    return load_exs24(request.path, std::vector<std::string>{request.folder}, std::nullopt);
  });
}

}  // namespace qm::api
