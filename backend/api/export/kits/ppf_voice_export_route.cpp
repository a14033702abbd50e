// POST /api/project/export-ppf: the edited instrument as one PPF pack of one
// melodic voice, one voice element per layer, patched from the imported
// voice when the request names one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/export_steps.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/kits/ppf_export_routes.hpp"
#include "app/storage/storage_paths.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_routes.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_uvf_cache.hpp"
#include "formats/ppf/ppf_writer.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

namespace ppf = qm::formats::ppf;

constexpr const char* LOG_TAG = "PPF EXPORT";

// The first value that is not empty, as text.
std::string first_text(std::initializer_list<const Json*> values, const std::string& fallback) {
  for (const Json* value : values) {
    if (value != nullptr && qm::truthy(*value))
      return value->is_string() ? value->get<std::string>() : qm::value_text(*value);
  }
  return fallback;
}

std::string dropped_label(const Json& saved, std::size_t index) {
  return first_text({&model::entry(saved, "waveName"), &model::entry(saved, "sample"),
                     &model::entry(saved, "absolute_path")},
                    "region " + std::to_string(index + 1));
}

// The imported pack the writer may re-read the voice from: as sent, unless
// it lies outside the allowed roots, where it counts as not sent.
Json source_pack_for_writer(const Json& sent) {
  if (!qm::truthy(sent)) return sent;
  const std::string text = qm::value_text(sent);
  std::error_code ec;
  if (!std::filesystem::exists(text, ec)) return sent;
  if (pack_inside_allowed_roots(text)) {
    // A named pipe would hold the export until a writer came.
    app::require_openable_file(text);
    return sent;
  }
  qm::log_line(LOG_TAG, "source pack " + text + " is outside the allowed folders \u2014 not read");
  return nullptr;
}

// The voice name: the first non-empty of `voice_name`, `project_name` and
// "Quillmere Voice", trimmed.
std::string voice_name_of(const Json& payload) {
  return qm::strip(
      first_text({&model::entry(payload, "voice_name"), &model::entry(payload, "project_name")}, "Quillmere Voice"));
}

// The pack title, which is also the file's stem: `project_name` as sent
// when it is not empty, else the voice name.
std::string pack_title_of(const Json& payload) {
  const Json& project = model::entry(payload, "project_name");
  return qm::truthy(project) ? text_or_empty(project) : voice_name_of(payload);
}

// The route's own steps once the frame's checks passed: the bakes, one
// voice element per layer, the writer, the cache and the warnings. The
// records of `handed` (the payload's own list, when the route was handed
// it) are taken over one by one where a copy of each was made.
Json write_voice_pack(const Json& payload, Json* handed, const std::string& target) {
  const Json& regions = model::entry(payload, "regions");
  const app::ExportBuildFolder bake;  // the export's own, gone when it returns
  const std::filesystem::path bake_dir = bake.path();
  FxBakeResult fx = bake_fx_when_applied(regions, bake_dir, LOG_TAG);
  const bool fx_baked = model::entry(fx.report, "applied") == true;
  std::vector<std::string> dropped;
  std::map<std::int64_t, Json> layers;  // ascending layer number
  LoopBakeOptions loop_options;
  loop_options.log_tag = LOG_TAG;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // The export's own record of the region: the bake's, else the sent
    // one taken over or copied. `sent` is the region as the request holds it.
    Json record;
    const bool taken = !fx_baked && handed != nullptr && (*handed)[i].is_object();
    if (fx_baked) record = std::move(fx.regions[i]);
    else if (taken) record = std::move((*handed)[i]);
    else record = region_as_dict(regions[i]);
    const Json& sent = taken ? record : regions[i];
    const std::optional<std::filesystem::path> source =
        find_region_source(record, {"absolute_path", "filePath", "samplePath", "sample"}, std::nullopt, bake_dir);
    if (!source) {
      dropped.push_back(dropped_label(sent, i));
      continue;
    }
    const std::string played = bake_loop_crossfade_if_needed(record, *source, i, bake_dir, loop_options).string();
    // The layer is read before the record is changed or handed on.
    const Json& layer_value = model::entry(sent, "layerIndex");
    const std::int64_t number = qm::truthy(layer_value) ? qm::strict_int(layer_value) : 0;
    Json entry = std::move(record);
    // The path is set only where the bakes changed it: the same text made
    // again cost a bank's every region a new copy.
    if (const Json* path = qm::find_key(entry, "absolute_path");
        path == nullptr || !path->is_string() || path->get_ref<const std::string&>() != played)
      entry["absolute_path"] = played;
    auto [at, fresh] = layers.try_emplace(number, Json::array());
    at->second.push_back(std::move(entry));
  }
  if (layers.empty()) throw http::HttpError(422, "None of this instrument's samples could be found on disk.");

  Json groups = Json::array();
  for (auto& [number, entries] : layers) groups.push_back(std::move(entries));
  const Json& uvf_key = model::entry(payload, "ppf_uvf_key");
  const Json& voice_index = model::entry(payload, "ppf_voice_index");
  Json voice = Json::object();
  voice["name"] = voice_name_of(payload);
  voice["uvf_key"] = uvf_key;
  voice["source_path"] = source_pack_for_writer(model::entry(payload, "ppf_source_path"));
  voice["voice_index"] = qm::truthy(voice_index) ? voice_index : Json(0);
  voice["groups"] = std::move(groups);
  ppf::PpfWriteOptions options;
  options.pack_title = pack_title_of(payload);
  // Handed on whole: a list made from braces would copy the voice.
  Json instruments = Json::array();
  instruments.push_back(std::move(voice));
  Json report = ppf::write_ppf(std::move(instruments), target, options);

  if (qm::truthy(uvf_key)) ppf::uvf_cache::discard(qm::value_text(uvf_key));
  if (!dropped.empty()) {
    if (!report["warnings"].is_array()) report["warnings"] = Json::array();
    report["warnings"].push_back(left_out_warning(dropped));
    report["dropped_regions"] = dropped;
  }
  attach_fx_export_warnings(report, fx.report);

  qm::log_line(LOG_TAG, target + " \u2014 " + qm::value_text(report["voices"]) + " voice(s), " +
                            qm::value_text(report["waves"]) + " wave(s), " + qm::value_text(report["regions"]) +
                            " region(s), " + qm::value_text(report["bytes"]) + " bytes");
  // The answer holds every warning; the log their count, each at the
  // debug level.
  std::vector<std::string> warning_lines;
  for (const Json& warning : report["warnings"]) warning_lines.push_back(qm::value_text(warning));
  qm::log_each_in_detail(LOG_TAG, "warning", warning_lines);

  Json reply = Json::object();
  reply["success"] = true;
  reply["path"] = target;
  reply["report"] = std::move(report);
  return reply;
}

SamplerExportFormat voice_pack_format(const Json& payload) {
  SamplerExportFormat format;
  format.word = "PPF";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a PPF wave", false};
  format.log_tag = LOG_TAG;
  format.check_request = [&payload] {
    const Json& regions = model::entry(payload, "regions");
    if (!regions.is_array() || regions.empty()) throw http::HttpError(400, "This instrument has no regions to export.");
  };
  format.name_output = [&payload](SamplerExportTarget& target) {
    target.output_path = target.output_dir / app::ppf_filename(pack_title_of(payload));
  };
  format.is_refusal = [](const std::exception& e) { return dynamic_cast<const ppf::PpfExportError*>(&e) != nullptr; };
  return format;
}

}  // namespace

std::optional<std::filesystem::path> pack_inside_allowed_roots(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec || !app::inside_allowed_root(real.string())) return std::nullopt;
  return real;
}

namespace {

Json run_voice_pack_export(const Json& payload, Json* handed) {
  const SamplerExportFormat format = voice_pack_format(payload);
  return run_export_frame<Json>(
      format, read_sampler_export_request(payload),
      [&payload, handed, &format](const SamplerExportTarget& target, const SamplerExportRequest& prepared) {
        // Named from the regions as sent, before the writer takes them over.
        Json loops = Json::object();
        add_forward_only_loop_warnings(loops, prepared.region_list(), *format.forward_only_loops);
        Json answer = write_voice_pack(payload, handed, target.output_path.string());
        append_warnings(answer, loops);
        return answer;
      });
}

}  // namespace

Json export_project_ppf(const Json& payload) { return run_voice_pack_export(payload, nullptr); }

Json export_project_ppf(Json&& payload) {
  Json* regions = nullptr;
  if (payload.is_object()) {
    if (const auto at = payload.find("regions"); at != payload.end() && at->is_array()) regions = &*at;
  }
  return run_voice_pack_export(payload, regions);
}

void install_ppf_export_routes() {
  app::bind_owning_json_route_handler("export_project_ppf", [](Json&& payload, http::Request&) {
    return export_project_ppf(std::move(payload));
  });
  app::bind_json_route_handler("install_ppf_drum_template",
                               [](const Json& payload, http::Request&) { return install_ppf_drum_template(payload); });
  app::bind_owning_json_route_handler("export_project_ppf_drumkit", [](Json&& payload, http::Request&) {
    return export_project_ppf_drumkit(std::move(payload));
  });
}

}  // namespace qm::api
