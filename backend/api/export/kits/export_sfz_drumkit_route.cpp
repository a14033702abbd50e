#include "api/export/kits/export_sfz_drumkit_route.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "app/app_routes.hpp"
#include "app/storage/export_progress.hpp"
#include "http/http_core.hpp"
#include "app/storage/workspace.hpp"
#include "common/background_release.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_bundle.hpp"
#include "formats/sfz/drum_model.hpp"
#include "formats/sfz/drum_validate.hpp"
#include "model/kit_drums.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace sfz = qm::formats::sfz;

constexpr const char* PROGRESS_LABEL = "SFZ DRUM KIT";

Json or_empty(const Json& value, Json empty) { return qm::truthy(value) ? value : empty; }

// The value where it lies, or an empty list when it is not truthy: a kit's
// drums are read, never copied.
const Json& items_or_none(const Json& value) {
  static const Json none = Json::array();
  return qm::truthy(value) ? value : none;
}

// The request, read once where it enters. The kit's parts stay records: the
// kit builder reads them as sent.
struct DrumKitRequest {
  std::string profile;
  Json kit_name;
  Json key_names = Json::object();
  Json key_categories = Json::object();
  Json layers = Json::array();
  Json regions = Json::array();
  Json round_robin_mode;
  Json velocity_to_volume;
  Json capability_policy;
  bool strict = true;
  bool validate_only = false;
  std::string output_dir;  // blanks stripped
  bool write_manifest = true;
  bool include_source_paths = true;
  std::size_t region_total = 0;  // what the export pass counts
};

// A payload's value, moved out of it, or `empty` when it is not truthy.
Json taken_or_empty(Json& payload, const char* key, Json empty) {
  const auto found = payload.find(key);
  if (found == payload.end() || !qm::truthy(*found)) return empty;
  return std::move(*found);
}

// The request from a payload the route was handed: the kit's layers and
// regions, a bank's records, are moved out of it, not copied.
DrumKitRequest read_request(Json& payload) {
  DrumKitRequest r;
  const Json& sent_profile = model::entry(payload, "profile");
  const std::string text = qm::truthy(sent_profile) ? qm::value_text(sent_profile) : std::string(sfz::SFZ_V1_PORTABLE);
  r.profile = qm::to_upper(qm::strip(text));
  const Json& kit_name = model::entry(payload, "kit_name");
  r.kit_name = qm::truthy(kit_name) ? kit_name : model::entry(payload, "project_name");
  r.key_names = or_empty(model::entry(payload, "key_names"), Json::object());
  r.key_categories = or_empty(model::entry(payload, "key_categories"), Json::object());
  r.layers = taken_or_empty(payload, "layers", Json::array());
  r.regions = taken_or_empty(payload, "regions", Json::array());
  r.region_total = r.regions.is_array() || r.regions.is_object() ? r.regions.size() : 0;
  r.round_robin_mode = model::entry(payload, "round_robin_mode");
  r.velocity_to_volume = model::entry(payload, "velocity_to_volume");
  r.capability_policy = model::entry(payload, "capability_policy");
  r.strict = flag_or_default(payload, "strict", true);
  r.validate_only = flag_or_default(payload, "validate_only", false);
  const Json& sent_dir = model::entry(payload, "output_dir");
  r.output_dir = qm::strip(sent_dir.is_string() ? sent_dir.get<std::string>() : std::string());
  r.write_manifest = flag_or_default(payload, "write_manifest", true);
  r.include_source_paths = flag_or_default(payload, "include_source_paths", true);
  return r;
}

Json project_state(DrumKitRequest& req) {
  // Room for every member first: an object that grows copies the members
  // it holds (their keys are constant), and a kit's layers are a bank.
  Json state = qm::object_with_room(7);
  state["kitName"] = std::move(req.kit_name);
  state["keyNames"] = std::move(req.key_names);
  state["keyCategories"] = std::move(req.key_categories);
  state["layers"] = std::move(req.layers);
  state["regions"] = std::move(req.regions);
  state["roundRobinMode"] = std::move(req.round_robin_mode);
  state["velocityToVolume"] = std::move(req.velocity_to_volume);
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
// it into a folder that then becomes servable. Each file once, in the order
// first named: a bank's drums name a few hundred files thousands of times.
std::vector<std::filesystem::path> kit_sources(const Json& kit) {
  ExportSourceList sources;
  std::unordered_set<std::string> named;
  for (const Json& assignment : items_or_none(model::entry(kit, "drumAssignments"))) {
    for (const Json& layer : items_or_none(model::entry(assignment, "velocityLayers"))) {
      for (const Json& take : items_or_none(model::entry(layer, "roundRobins"))) {
        const Json& path = model::entry(take, "samplePath");
        if (!qm::truthy(path)) continue;
        std::string text = qm::value_text(path);
        if (named.insert(text).second) sources.add(checked_export_source(text, std::filesystem::path()));
      }
    }
  }
  return sources.take();
}

// The writer's refusal with its reasons is the request's, unless a full
// disk is the reason (507, so the user frees room); one without any is a
// failure of ours.
[[noreturn]] void answer_kit_failure(const sfz::SfzExportError& error) {
  if (!error.errors().empty()) {
    throw http::reader_refusal("SFZ drum kit export failed:\n" + joined_lines(error.errors()));
  }
  throw http::fault_answer(std::string("SFZ drum kit export failed: ") + error.what(), error);
}

// The kit as the model builder and the validator judge it.
struct JudgedKit {
  Json kit;
  Json report;
};

JudgedKit judge_kit(DrumKitRequest& req) {
  JudgedKit judged;
  try {
    {
      // Each region record goes once its drum is built.
      Json state = project_state(req);
      judged.kit = sfz::build_sfz_drum_kit_taking(state);
    }
    // The request's records, gone with the state the kit was built from,
    // lie in the arenas of the threads that read the body.
    qm::return_freed_memory();
    judged.report = sfz::validate_sfz_drum_kit(judged.kit, req.profile, req.capability_policy, true, req.strict);
  } catch (const sfz::SfzExportError& error) {
    answer_kit_failure(error);
  }
  return judged;
}

Json validation_reply(const JudgedKit& judged) {
  Json reply = Json::object();
  reply["status"] = judged.report["errors"].empty() ? "ok" : "invalid";
  reply["errors"] = judged.report["errors"];
  reply["warnings"] = judged.report["warnings"];
  reply["capabilities"] = judged.report["capabilities"];
  const Json& assignments = model::entry(judged.kit, "drumAssignments");
  reply["assignment_count"] = assignments.is_array() ? assignments.size() : 0;
  return reply;
}

// The route's own steps once the frame's checks passed: the bundle, written
// into the folder that exists, and the log line.
Json write_bundle(const DrumKitRequest& req, JudgedKit& judged) {
  // The pass counts the request's top-level regions; the staged sample files
  // move that count along in proportion, so the poll climbs during a long
  // export instead of jumping from 0 to the end.
  const std::int64_t total = static_cast<std::int64_t>(req.region_total);
  const auto progress = [total](std::size_t done, std::size_t files) {
    if (total > 0 && files > 0) {
      app::export_progress::tick(static_cast<std::int64_t>(static_cast<std::uint64_t>(total) * done / files),
                                 PROGRESS_LABEL);
    }
  };
  Json result;
  try {
    // The kit is read no more once written: planned where it lies.
    result = sfz::export_sfz_drum_kit(std::move(judged.kit), req.output_dir, req.profile, req.capability_policy, false,
                                      req.strict, req.write_manifest, req.include_source_paths, judged.report,
                                      progress);
  } catch (const sfz::SfzExportError& error) {
    answer_kit_failure(error);
  }
  qm::log_raw("[SFZ DRUM EXPORT] bundle=" + qm::value_text(result["bundle_dir"]) +
              " profile=" + qm::value_text(result["profile"]) + " drums=" + qm::value_text(result["assignment_count"]) +
              " groups=" + qm::value_text(result["group_count"]) + " regions=" +
              qm::value_text(result["region_count"]) + " samples=" + qm::value_text(result["sample_count"]));
  // The result's members are moved into the answer, with room for them
  // first: its warnings can name every drum of a bank.
  Json reply = qm::object_with_room(result.size() + 1);
  reply["status"] = "success";
  for (auto it = result.begin(); it != result.end(); ++it) reply[it.key()] = std::move(it.value());
  return reply;
}

// The kit is judged first; a kit with errors is refused before its folder
// unless only the judgement was asked for. The writer replaces a bundle it
// finds (no existing-output refusal) and writes only into a folder that
// exists.
SamplerExportFormat bundle_format(DrumKitRequest& req, JudgedKit& judged) {
  SamplerExportFormat format;
  format.word = "SFZ";
  format.log_tag = "SFZ DRUM EXPORT";
  format.output_folder = OutputFolderUse::Existing;
  format.refuses_existing = false;
  format.check_model = [&req, &judged] {
    judged = judge_kit(req);
    const Json& errors = judged.report["errors"];
    if (req.validate_only || errors.empty()) return;
    std::vector<std::string> lines;
    for (const Json& e : errors) lines.push_back(qm::value_text(e));
    throw http::HttpError(400, "SFZ drum kit export blocked:\n" + joined_lines(lines));
  };
  format.source_files = [&judged](const Json&) { return kit_sources(judged.kit); };
  format.failure_text = [](const std::exception& e) { return std::string("SFZ drum kit export failed: ") + e.what(); };
  return format;
}

}  // namespace

Json export_project_sfz_drumkit(const Json& payload) {
  Json copy = payload;
  return export_project_sfz_drumkit(std::move(copy));
}

Json export_project_sfz_drumkit(Json&& payload) {
  // The kit keeps each drum's samples whole and plays it through once: said
  // of the layers as sent, before the request takes them. Its drums keep
  // their envelope's delay and hold as opcodes of their own.
  model::KitHolds holds;
  holds.voice.amp_delay_hold = true;
  std::vector<std::string> loss_warnings =
      model::kit_loss_warnings("An SFZ drum kit", model::entry(payload, "layers"), holds);
  DrumKitRequest req = read_request(payload);
  SamplerExportRequest common;
  common.output_dir = req.output_dir;
  JudgedKit judged;
  return run_export_frame<Json>(
      bundle_format(req, judged), common,
      [&](const SamplerExportTarget&, const SamplerExportRequest&) {
        if (req.validate_only) return validation_reply(judged);
        Json reply = write_bundle(req, judged);
        if (!reply.contains("warnings") || !reply["warnings"].is_array()) reply["warnings"] = Json::array();
        for (std::string& w : loss_warnings) reply["warnings"].push_back(std::move(w));
        return reply;
      },
      req.validate_only);
}

void install_sfz_drumkit_route() {
  app::bind_owning_json_route_handler("export_project_sfz_drumkit", [](Json&& payload, http::Request&) {
    return export_project_sfz_drumkit(std::move(payload));
  });
}

}  // namespace qm::api
