/*
 * Reads a Nord sample project from a path and answers the reader's record after checking that it
 * holds something to play. load_nsmpproj_endpoint first allows the project's folder, then reads,
 * then allows the folders of the samples the regions name, and last refuses an empty or unplayable
 * result. read_project gives the reader a callback that decides about samples outside the project,
 * and turns the reader's errors into HTTP answers. The route and the project loader share this one
 * endpoint.
 */
#include "api/import/nord_routes.hpp"

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/nord/nsmpproj_reader.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

Json read_project(const std::string& path) {
  formats::nord::NsmpprojReadOptions options;
  // A sample the project names by an absolute path or through ".." is read
  // at that place only inside the folders the backend may already read.
  options.may_read_outside = [](const std::string& place) { return app::inside_allowed_root(real_path(place)); };
  try {
    return formats::nord::read_nsmpproj(path, options);
  } catch (const formats::nord::NsmpprojImportError& error) {
    // The reader's own refusal becomes 422 with its text. The order of the handlers matters:
    // std::exception comes last and takes only what the others let through.
    throw HttpError(422, std::string(error.what()));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse NSMPPROJ file: ", error);
  }
}

// A missing or non-array list counts as 0, so the error text can be built from an incomplete
// record.
std::size_t list_size(const Json& record, const char* key) {
  const Json* list = find_key(record, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

}  // namespace

NsmpprojLoadRequest NsmpprojLoadRequest::from_json(const Json& payload) {
  return NsmpprojLoadRequest{payload.at("nsmpproj_path").get<std::string>()};
}

Json load_nsmpproj_endpoint(const NsmpprojLoadRequest& request) {
  const std::string& path = request.nsmpproj_path;
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "NSMPPROJ file not found: " + path);
  log_line("NSMPPROJ LOAD", "Selected: " + path);
  // Comes before the read because may_read_outside asks for the allowed roots while the reader
  // runs.
  RequestRoots(path).source_folder(path);
  Json result = read_project(path);
  const Json regions = value_default(result, "regions", Json::array());
  if (regions.is_array())
    for (const Json& region : regions) {
      const Json* sample = find_key(region, "absolute_path");
      app::keep_sample_folder(sample != nullptr && sample->is_string() ? sample->get<std::string>() : "");
    }
  // Checked before the general guard so that the answer can give the number and names of the
  // missing samples.
  if (!regions.is_array() || regions.empty())
    throw HttpError(422, "'" + value_text(value_default(result, "project_name", nullptr)) +
                             "' produced no playable regions (" + std::to_string(list_size(result, "missing_samples")) +
                             " missing sample(s))." + missing_samples_named(result));
  refuse_unplayable(result, last_component(path));
  log_line("NSMPPROJ LOAD", "OK \xE2\x80\x94 " + std::to_string(regions.size()) + "/" +
                                value_text(value_default(result, "zones_total", nullptr)) + " regions resolved");
  return result;
}

void install_nord_routes() {
  app::bind_json_route_handler("load_nsmpproj_endpoint", [](const Json& payload, http::Request&) {
    return load_nsmpproj_endpoint(NsmpprojLoadRequest::from_json(payload));
  });
  // Only the path is taken from the loader's request; no workspace is needed, as the samples are
  // read where they lie.
  set_project_load_branch("Nord project", [](const ProjectLoadRequest& request) {
    return load_nsmpproj_endpoint(NsmpprojLoadRequest{request.path});
  });
}

}  // namespace qm::api
