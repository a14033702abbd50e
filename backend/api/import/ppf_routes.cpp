/*
 * Loads one voice or a whole Yamaha PPF pack into a project workspace and answers the reader's
 * record with a map mode added. load_ppf_endpoint derives the workspace without allowing it, lets
 * read_pack choose between the single-voice and whole-pack readers, and allows the workspace once
 * the result is known to hold regions or instruments. A single voice is expected to bring regions
 * and a whole pack instruments, so the checks, the log line and add_map_mode each handle both
 * shapes.
 */
#include "api/import/ppf_routes.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_importer.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

constexpr const char* LOG_TAG = "PPF LOAD";
constexpr const char* DEFAULT_PROJECT_NAME = "PPF Imports";

// A value that is not a string counts as absent and does not fail the request.
std::optional<std::string> optional_text(const Json& payload, const char* key) {
  const Json* value = find_key(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// With no index named, the pack is parsed once to count its voices; a pack
// of one voice is then read from that parse.
Json read_pack(const PpfLoadRequest& request, const std::string& workspace) {
  namespace ppf = formats::ppf;
  const std::filesystem::path path(request.ppf_path);
  try {
    // Tests whether an index was given, not its value, so voice 0 is read as a single voice too.
    // The counting parse is skipped on this road.
    if (request.voice_index) {
      ppf::PpfInstrumentOptions options;
      options.voice_index = *request.voice_index;
      return ppf::read_ppf_instrument(path, workspace, options);
    }
    // Counted on the pack's structure: its waves are not held meanwhile.
    const ppf::PpfPack pack = ppf::parse_ppf(ppf::read_pack_image(path));
    // Only a pack of two or more voices is read whole; any other count goes on to the single-voice
    // reader.
    if (pack.voices.size() > 1) return ppf::read_ppf_all(path, workspace);
    ppf::PpfInstrumentOptions options;
    // The reader gets a pointer to the local pack, which must outlive the call. It does: the
    // result is complete before pack is destroyed.
    options.pack = &pack;
    return ppf::read_ppf_instrument(path, workspace, options);
  } catch (const HttpError&) {
    throw;
  } catch (const ppf::PpfError& error) {
    // PpfError is the reader's refusal and keeps its text under 422; this handler must precede the
    // one for std::exception.
    throw HttpError(422, std::string(error.what()));
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse PPF file: ", error);
  }
}

// Gives 0 for a missing key or a value that is no array, so either result shape can be asked for
// either list.
std::size_t list_size(const Json& record, const char* key) {
  const Json* list = find_key(record, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

void log_outcome(const Json& result, const Json& report) {
  const std::size_t regions = list_size(result, "regions");
  const std::size_t nested = list_size(result, "instruments");
  const auto field = [&](const char* key) { return value_text(value_default(report, key, nullptr)); };
  // A result without top-level regions takes the number from the report's totalRegions, and one
  // without instruments counts as a single instrument. A pack of 12 instruments thus logs
  // totalRegions and instruments=12, a lone voice its own region count and instruments=1.
  log_line(LOG_TAG, "OK \xE2\x80\x94 " + (regions != 0 ? std::to_string(regions) : field("totalRegions")) +
                        " regions, instruments=" + std::to_string(nested != 0 ? nested : 1) + ", voice " +
                        field("voiceIndex") + "/" + field("voiceCount") + " (" + field("voiceType") + "), " +
                        field("playableRegions") + " playable");
  const Json* diagnostics = find_key(report, "diagnostics");
  if (diagnostics != nullptr && diagnostics->is_array())
    for (const Json& entry : *diagnostics) log_line(LOG_TAG, "diagnostic: " + value_text(entry));
}

// Regions are classified; a whole pack carries the mode most of its voices have.
void add_map_mode(Json& result) {
  const Json regions = value_default(result, "regions", Json::array());
  // A result with regions is classified from them and returns here, so the mode field below
  // matters only when there are none.
  if (truthy(regions)) {
    const Json* name = find_key(result, "project_name");
    result["map_mode_detection"] = sampling::detect_regions_map_mode(truthy(name) ? *name : Json(""), regions);
    return;
  }
  const Json* mode = find_key(result, "mode");
  // With neither regions nor a mode, the result stays without map_mode_detection.
  if (!truthy(mode)) return;
  Json verdict = Json::object();
  verdict["mode"] = *mode;
  verdict["confidence"] = 1.0;
  verdict["reasons"] = Json::array({"PPF voiceType majority"});
  result["map_mode_detection"] = std::move(verdict);
}

}  // namespace

PpfLoadRequest PpfLoadRequest::from_json(const Json& payload) {
  PpfLoadRequest request;
  // The path is the one required field; at() throws when it is missing.
  request.ppf_path = payload.at("ppf_path").get<std::string>();
  // An explicit null means the same as no index, so the pack's voice count decides what is read.
  if (const Json* index = find_key(payload, "voice_index"); index != nullptr && !index->is_null())
    request.voice_index = strict_int(*index);
  request.session_id = optional_text(payload, "session_id");
  request.output_dir = optional_text(payload, "output_dir");
  return request;
}

Json load_ppf_endpoint(const PpfLoadRequest& request) {
  const std::string& path = request.ppf_path;
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "PPF file not found: " + path);
  log_line(LOG_TAG, "Selected: " + path + " (voice=" +
                        (request.voice_index ? std::to_string(*request.voice_index) : std::string("None")) + ")");
  RequestRoots(path).source_folder(path);
  const std::string output_dir = request.output_dir.value_or("");
  // A missing and an empty session id both lead to the default project name.
  const std::string project = request.session_id && !request.session_id->empty() ? *request.session_id
                                                                                 : std::string(DEFAULT_PROJECT_NAME);
  // An allowed root only once the pack has been read: a refused file adds none.
  const std::string workspace = app::unregistered_project_workspace_path(output_dir, project);

  Json result = read_pack(request, workspace);
  register_nki_result_roots(result);
  // A result without a report gets an empty object, so the log line can still look up its fields.
  const Json report = value_default(result, "import_report", Json::object());
  // Refused only when both lists are empty, since a whole pack may carry instruments and no
  // top-level regions.
  if (list_size(result, "regions") == 0 && list_size(result, "instruments") == 0)
    throw HttpError(422, "PPF voice produced no regions.");
  app::keep_place(workspace, app::PlaceOrigin::Made);
  refuse_unplayable(result, last_component(path));
  log_outcome(result, report);
  // Comes after the checks, so a refused result is not classified.
  add_map_mode(result);
  return result;
}

void install_ppf_routes() {
  app::bind_json_route_handler("load_ppf_endpoint", [](const Json& payload, http::Request&) {
    return load_ppf_endpoint(PpfLoadRequest::from_json(payload));
  });
}

}  // namespace qm::api
