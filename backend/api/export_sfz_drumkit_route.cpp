/*
 * Serves the request that turns a drum project into an SFZ kit bundle on disk. The JSON payload is
 * reshaped into a project state, built into a kit and validated against a profile; the findings
 * are then either returned as the reply or, when errors exist, raised as a 400. Only a kit without
 * errors goes on to the output folder, the check of its sample paths and the export itself.
 * Failures leave as HTTP errors, with lists of problems joined one per line. Nothing is kept here
 * between requests.
 */
#include "api/export_sfz_drumkit_route.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/http_core.hpp"
#include "app/workspace.hpp"
#include "common/log.hpp"
#include "common/real_path.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"

namespace qm::api {

namespace {

namespace sfz = qm::formats::sfz;

// Answers a reference into `record`, so the record must outlive it. A missing key yields one
// shared null, which lets callers chain lookups without testing each step.
const Json& field(const Json& record, std::string_view key) {
  static const Json null_value;
  const Json* found = qm::find_key(record, key);
  return found != nullptr ? *found : null_value;
}

// Absent: the default; null or any other empty value: false.
bool flag(const Json& payload, std::string_view key, bool fallback) {
  const Json* value = qm::find_key(payload, key);
  return value == nullptr ? fallback : qm::truthy(*value);
}

// Returns a copy, so the loops below can run straight over the result: the range keeps the
// temporary alive until the loop ends.
Json or_empty(const Json& value, Json empty) { return qm::truthy(value) ? value : empty; }

// A missing, null or empty profile falls back to the portable one. Stripping and upper-casing make
// " abc " and "ABC" select the same profile.
std::string profile_of(const Json& payload) {
  const Json& sent = field(payload, "profile");
  const std::string text = qm::truthy(sent) ? qm::value_text(sent) : std::string(sfz::SFZ_V1_PORTABLE);
  return qm::to_upper(qm::strip(text));
}

Json project_state(const Json& payload) {
  const Json& kit_name = field(payload, "kit_name");
  Json state = Json::object();
  // An empty kit name counts as not given; if the project name is absent too, the kit name is
  // null.
  state["kitName"] = qm::truthy(kit_name) ? kit_name : field(payload, "project_name");
  state["keyNames"] = or_empty(field(payload, "key_names"), Json::object());
  state["keyCategories"] = or_empty(field(payload, "key_categories"), Json::object());
  state["layers"] = or_empty(field(payload, "layers"), Json::array());
  state["regions"] = or_empty(field(payload, "regions"), Json::array());
  // Passed on as sent, null when absent: no default is chosen here, unlike the containers above.
  state["roundRobinMode"] = field(payload, "round_robin_mode");
  state["velocityToVolume"] = field(payload, "velocity_to_volume");
  return state;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// Every take's sample must be a file the backend may read: the bundle copies
// it into a folder that then becomes servable.
void refuse_unreadable_sources(const Json& kit) {
  // Collects every refusal before throwing, so one reply names all the files at fault.
  std::vector<std::string> refused;
  for (const Json& assignment : or_empty(field(kit, "drumAssignments"), Json::array())) {
    for (const Json& layer : or_empty(field(assignment, "velocityLayers"), Json::array())) {
      for (const Json& take : or_empty(field(layer, "roundRobins"), Json::array())) {
        const Json& path = field(take, "samplePath");
        // A take without a path has no file to check and is passed over.
        if (!qm::truthy(path)) continue;
        const std::string text = qm::value_text(path);
        // The checks run on the resolved path, while the message quotes the path as the request
        // gave it.
        const std::string real = qm::real_path(text);
        std::error_code ec;
        const bool ok = std::filesystem::is_regular_file(real, ec) &&
                        (app::inside_allowed_root(real) || app::in_private_audio_store(real));
        const std::string line = text + ": Path is outside allowed directories.";
        // Several takes may share one sample; its line is listed once.
        if (!ok && std::find(refused.begin(), refused.end(), line) == refused.end()) refused.push_back(line);
      }
    }
  }
  if (!refused.empty()) throw http::HttpError(400, "SFZ drum kit export blocked:\n" + joined_lines(refused));
}

Json run(const Json& payload) {
  const std::string profile = profile_of(payload);
  const Json kit = sfz::build_sfz_drum_kit(project_state(payload));
  const Json& policy = field(payload, "capability_policy");
  const bool strict = flag(payload, "strict", true);
  const Json report = sfz::validate_sfz_drum_kit(kit, profile, policy, true, strict);
  const Json& errors = report["errors"];
  // A validation request ends here, with errors reported as data and status "invalid" instead of a
  // 400. It needs no output folder, and none is registered for it.
  if (flag(payload, "validate_only", false)) {
    Json reply = Json::object();
    reply["status"] = errors.empty() ? "ok" : "invalid";
    reply["errors"] = errors;
    reply["warnings"] = report["warnings"];
    reply["capabilities"] = report["capabilities"];
    const Json& assignments = field(kit, "drumAssignments");
    reply["assignment_count"] = assignments.is_array() ? assignments.size() : 0;
    return reply;
  }
  if (!errors.empty()) {
    std::vector<std::string> lines;
    for (const Json& e : errors) lines.push_back(qm::value_text(e));
    throw http::HttpError(400, "SFZ drum kit export blocked:\n" + joined_lines(lines));
  }
  const Json& sent_dir = field(payload, "output_dir");
  // A value that is not text reads as empty, so a number is refused just like a folder name of
  // blanks only.
  const std::string output_dir = qm::strip(sent_dir.is_string() ? sent_dir.get<std::string>() : std::string());
  if (output_dir.empty()) throw http::HttpError(400, "No output folder chosen for the SFZ export.");
  app::register_allowed_root(output_dir);
  refuse_unreadable_sources(kit);

  // The report made above goes along with the kit, so the export receives the same findings the
  // error check used.
  const Json result = sfz::export_sfz_drum_kit(kit, output_dir, profile, policy, false, strict,
                                               flag(payload, "write_manifest", true),
                                               flag(payload, "include_source_paths", true), report);
  qm::log_raw("[SFZ DRUM EXPORT] bundle=" + qm::value_text(result["bundle_dir"]) +
              " profile=" + qm::value_text(result["profile"]) +
              " drums=" + qm::value_text(result["assignment_count"]) +
              " groups=" + qm::value_text(result["group_count"]) +
              " regions=" + qm::value_text(result["region_count"]) +
              " samples=" + qm::value_text(result["sample_count"]));
  Json reply = Json::object();
  reply["status"] = "success";
  // The result's members are laid over the reply after "status" is set, so a member of that name
  // in the result would replace "success".
  for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = it.value();
  return reply;
}

}  // namespace

Json export_project_sfz_drumkit(const Json& payload) {
  try {
    return run(payload);
  } catch (const http::HttpError&) {
    // Refusals raised in `run` keep their own status and text; the handlers below would reword
    // them.
    throw;
  } catch (const sfz::SfzExportError& error) {
    // An export error that lists its problems is answered as a bad request (400), one line per
    // problem; without a list it counts as a server failure (500).
    if (!error.errors().empty()) {
      throw http::HttpError(400, "SFZ drum kit export failed:\n" + joined_lines(error.errors()));
    }
    throw http::HttpError(500, std::string("SFZ drum kit export failed: ") + error.what());
  } catch (const std::exception& error) {
    // An unexpected exception's type goes only to stderr; the client gets the message text alone.
    std::fprintf(stderr, "[SFZ DRUM EXPORT] %s: %s\n", typeid(error).name(), error.what());
    std::fflush(stderr);
    throw http::HttpError(500, std::string("SFZ drum kit export failed: ") + error.what());
  }
}

void install_sfz_drumkit_route() {
  app::bind_json_route_handler("export_project_sfz_drumkit",
                               [](const Json& payload, http::Request&) { return export_project_sfz_drumkit(payload); });
}

}  // namespace qm::api
