/*
 * Answers the path of a Korg KSC or KMP file with the reader's JSON record, or with an HTTP error
 * that tells why there is none. Both endpoints run read_into_workspace, which takes a KorgRoute
 * holding the log tag, the error texts and the reader to call. The steps after the read differ,
 * because a KSC result nests its regions inside instruments while a KMP result holds them
 * directly. Requests arrive as a JSON body or from the project loader and become a KorgLoadRequest
 * first, so the endpoints work the same for either source.
 */
#include "api/import/korg_routes.hpp"

#include <functional>
#include <string_view>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/korg/korg_import.hpp"
#include "formats/korg/korg_parse.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

// Names the workspace when the request has no session id or an empty one.
constexpr std::string_view DEFAULT_PROJECT_NAME = "Korg Imports";

// A value of another type counts as absent instead of failing the request: a session_id of 12
// gives nullopt, just as a missing key does.
std::optional<std::string> optional_text(const Json& payload, const char* key) {
  const Json* value = find_key(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A missing key or a value that is no array counts as 0, so totals and error texts can be built
// from an incomplete record.
std::size_t list_size(const Json& record, const char* key) {
  const Json* list = find_key(record, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

// What differs between the KSC and the KMP road.
struct KorgRoute {
  // The views point at string literals, which live as long as the program; a view of a temporary
  // string would dangle in the static routes below.
  std::string_view log_tag;
  std::string_view not_found;
  std::string_view failed;
  std::function<Json(const std::string& path, const std::string& workspace)> read;
};

// Steps 1 to 5 of both roads: the path checked, the source folder allowed,
// the workspace derived, the reader run with its failures answered.
Json read_into_workspace(const KorgRoute& route, const KorgLoadRequest& request) {
  // The empty path is tested first, so the file system is not asked about it.
  if (request.path.empty() || !exists_follow(request.path))
    throw HttpError(404, std::string(route.not_found) + request.path);
  log_line(route.log_tag, "Selected: " + request.path);
  RequestRoots(request.path).source_folder(request.path);
  const std::string output_dir = request.output_dir.value_or("");
  // An empty session id is treated like a missing one: both give the default project name.
  const std::string project = request.session_id && !request.session_id->empty() ? *request.session_id
                                                                                 : std::string(DEFAULT_PROJECT_NAME);
  const std::string workspace = app::get_project_workspace_path(output_dir, project);
  try {
    return route.read(request.path, workspace);
  } catch (const formats::korg::KorgKmpImportError& error) {
    // The reader's own refusal goes out as 422 with its text unchanged. This handler has to stand
    // before the one for std::exception, which takes what is left and puts the route's failed text
    // in front.
    throw HttpError(422, std::string(error.what()));
  } catch (const HttpError&) {
    // An HttpError already carries its status and text, so it passes on unwrapped.
    throw;
  } catch (const std::exception& error) {
    throw http::reader_failure(route.failed, error);
  }
}

const KorgRoute& ksc_route() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const KorgRoute route{"KORG KSC LOAD", "KSC file not found: ", "Failed to parse KSC file: ",
                               [](const std::string& path, const std::string& workspace) {
                                 return formats::korg::read_ksc(path, workspace);
                               }};
  return route;
}

const KorgRoute& kmp_route() {
  static const KorgRoute route{"KORG KMP LOAD", "KMP file not found: ", "Failed to parse KMP file: ",
                               [](const std::string& path, const std::string& workspace) {
                                 return formats::korg::read_kmp(path, workspace);
                               }};
  return route;
}

// The project loader passes plain strings, where an empty one means not given; they become nullopt
// here.
KorgLoadRequest from_project_load(const ProjectLoadRequest& request) {
  return KorgLoadRequest{request.path, non_empty(request.session_id), non_empty(request.project_workspace)};
}

}  // namespace

// The path is required, and at() throws when path_key is missing. The two other fields may be
// absent.
KorgLoadRequest KorgLoadRequest::from_json(const Json& payload, const char* path_key) {
  return KorgLoadRequest{payload.at(path_key).get<std::string>(), optional_text(payload, "session_id"),
                         optional_text(payload, "output_dir")};
}

Json load_korg_ksc_endpoint(const KorgLoadRequest& request) {
  Json result = read_into_workspace(ksc_route(), request);
  register_nki_result_roots(result);
  refuse_unplayable(result, last_component(request.path));
  const Json instruments = value_default(result, "instruments", Json::array());
  // Regions are summed over the instruments, so one instrument without regions does not refuse the
  // list. Three instruments with 4, 0 and 2 regions give a total of 6 and a count of 3; only a
  // total of 0 is refused.
  std::size_t total_regions = 0;
  if (instruments.is_array())
    for (const Json& instrument : instruments) total_regions += list_size(instrument, "regions");
  const std::size_t count = instruments.is_array() ? instruments.size() : 0;
  if (total_regions == 0)
    throw HttpError(422, "'" + value_text(value_default(result, "project_name", nullptr)) +
                             "' produced no playable regions (" + std::to_string(count) + " .KMP reference(s)).");
  log_line("KORG KSC LOAD", "OK \xE2\x80\x94 " + std::to_string(count) + " instrument(s), " +
                                std::to_string(total_regions) + " regions total");
  return result;
}

Json load_korg_kmp_endpoint(const KorgLoadRequest& request) {
  Json result = read_into_workspace(kmp_route(), request);
  const Json regions = value_default(result, "regions", Json::array());
  // Allows the folder of each sample the regions name. This happens before the checks below, so
  // the folders are kept even if the result is then refused.
  if (regions.is_array())
    for (const Json& region : regions) {
      const Json* sample = find_key(region, "absolute_path");
      // A region without a usable sample path has no folder to allow; it is passed over and stays
      // in the result.
      if (sample == nullptr || !sample->is_string() || sample->get<std::string>().empty()) continue;
      const std::string folder = parent_folder(sample->get<std::string>());
      if (!folder.empty()) app::keep_place(folder, app::PlaceOrigin::Picked);
    }
  // Stands before the general guard so that an empty result is answered with the number and names
  // of the missing samples.
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, "'" + value_text(value_default(result, "project_name", nullptr)) +
                             "' produced no playable regions (" + std::to_string(list_size(result, "missing_samples")) +
                             " missing sample(s))." + missing_samples_named(result));
  refuse_unplayable(result, last_component(request.path));
  log_line("KORG KMP LOAD", "OK \xE2\x80\x94 " + value_text(value_default(result, "zones_resolved", nullptr)) + "/" +
                                value_text(value_default(result, "zones_total", nullptr)) + " regions resolved");
  return result;
}

void install_korg_routes() {
  app::bind_json_route_handler("load_korg_ksc_endpoint", [](const Json& payload, http::Request&) {
    return load_korg_ksc_endpoint(KorgLoadRequest::from_json(payload, "ksc_path"));
  });
  app::bind_json_route_handler("load_korg_kmp_endpoint", [](const Json& payload, http::Request&) {
    return load_korg_kmp_endpoint(KorgLoadRequest::from_json(payload, "kmp_path"));
  });
  // A Korg file opened as a project goes into the workspace the loader's
  // session and output folder name, as through the routes.
  set_project_load_branch("Korg KSC", [](const ProjectLoadRequest& request) {
    return load_korg_ksc_endpoint(from_project_load(request));
  });
  set_project_load_branch("Korg KMP", [](const ProjectLoadRequest& request) {
    return load_korg_kmp_endpoint(from_project_load(request));
  });
}

}  // namespace qm::api
