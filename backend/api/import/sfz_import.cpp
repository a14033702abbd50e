#include "api/import/sfz_import.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/export/frame/saved_rack.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/app_hooks.hpp"
#include "model/channel_diag.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/kontakt/sample_resolver.hpp"
#include "formats/sfz/sfz_includes.hpp"
#include "formats/sfz/sfz_project_parser.hpp"
#include "model/decode_probe.hpp"
#include "model/import_report.hpp"
#include "model/region_schema.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;
using qm::http::HttpError;

// A sidecar is read whole; this bounds what a damaged or hostile file can
// make the backend hold in memory (the SFZ reader bounds its own text).
constexpr std::uintmax_t MAX_SIDECAR_BYTES = static_cast<std::uintmax_t>(app::PROJECT_DOCUMENT_MAX_BYTES);

std::string read_document(const std::string& path, std::uintmax_t limit, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  // A FIFO or a device would block the read or never end.
  if (!S_ISREG(st.st_mode)) throw OSError("Cannot read " + path + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > limit)
    throw ValueError(std::string(what) + " " + path + " is larger than " + std::to_string(limit >> 20) + " MB");
  return read_file(path);
}

std::string file_stem(const std::string& path) { return fs::path(path).stem().string(); }

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// Regions of a sidecar as the editor needs them: a file path it can open,
// and every key the editor reads present.
void fix_sidecar_region(Json& region, const std::string& output_dir) {
  if (!region.is_object()) throw TypeError("autosampler.json regions must be objects");
  const Json* sample = find_key(region, "sample");
  std::string ref;
  if (truthy(sample)) {
    if (!sample->is_string()) throw TypeError("region sample must be text, not " + value_repr(*sample));
    ref = sample->get<std::string>();
  }
  // A region without a sample has no file; the document's folder is not one.
  if (!ref.empty()) {
    if (fs::path(ref).is_absolute()) {
      region["absolute_path"] = ref;
      app::keep_sample_folder(ref);
    } else {
      region["absolute_path"] = abs_path(path_join(output_dir, ref));
    }
  }
  auto set_absent = [&region](const char* key, const Json& value) {
    if (!region.contains(key)) region[key] = value;
  };
  set_absent("ampeg_attack", 0.0);
  set_absent("ampeg_decay", 2.0);
  set_absent("ampeg_sustain", 100.0);
  set_absent("ampeg_release", 0.5);
  for (const char* key :
       {"loopBlockEnabled", "loopBlockStart", "loopBlockEnd", "loopBlockMinLengthSamples", "loopBlockMinLengthMs",
        "loopEnabled", "loopCreatedBy", "kontaktGroupName", "kontaktZoneName"})
    set_absent(key, nullptr);
  for (const auto& [camel, snake] : {std::pair{"loopCrossfadeSamples", "loop_crossfade_samples"},
                                     std::pair{"loopCrossfadeCurveAmount", "loop_crossfade_curve_amount"},
                                     std::pair{"loopCrossfadeFilterFrequency", "loop_crossfade_filter_frequency"}}) {
    if (region.value(camel, Json()).is_null()) region[camel] = value_default(region, snake, nullptr);
  }
  for (const char* key : {"loopQualityScore", "loopStatus", "loopSeamScore", "loopProcessedFile"})
    set_absent(key, nullptr);
  app::enrich_region_audio_metadata(region, output_dir);
}

Json sidecar_reply(const SfzProjectInputs& inputs, const std::string& sidecar_path) {
  Json data = parse_file_document(read_document(sidecar_path, MAX_SIDECAR_BYTES, "autosampler.json"));
  if (!data.is_object()) throw TypeError("autosampler.json does not hold a JSON object");
  Json regions = value_default(data, "regions", Json::array());
  if (!regions.is_array()) throw TypeError("autosampler.json regions is not a list");
  for (Json& region : regions) fix_sidecar_region(region, inputs.output_dir);

  const Json* saved = find_key(data, "fx_rack");
  const SavedRackResult rack =
      restore_saved_rack(saved, {abs_path(inputs.output_dir.empty() ? "." : inputs.output_dir)});
  Json reply = Json::object();
  reply["project_name"] = data.contains("project_name") ? data["project_name"] : Json(file_stem(inputs.sfz_path));
  reply["layers"] = value_default(data, "layers", nullptr);
  reply["layers_meta"] = value_default(data, "layers_meta", nullptr);
  reply["layer_group_name"] = value_default(data, "layer_group_name", nullptr);
  reply["regions"] = std::move(regions);
  reply["fx_rack"] = rack.fx_rack;
  reply["saved_fx_rack"] = saved != nullptr && saved->is_object() ? *saved : Json(nullptr);
  reply["fx_errors"] = rack.fx_errors;
  return reply;
}

// A file an #include names is read only where an opened document's folder
// could become an allowed root: never from system or key folders.
std::optional<std::string> include_refusal(const std::string& real) {
  const std::string folder = parent_folder(real);
  if (std::optional<std::string> why = app::sensitive_root_refusal(folder)) return why;
  if (app::too_broad_root(folder)) return "its folder " + folder + " is too broad to read from";
  return std::nullopt;
}

// Samples that are there but not of a type this system takes: each file
// named once, a long list cut short with a count of the rest.
struct UntakenSamples {
  static constexpr std::size_t MAX_NAMED = 20;
  std::set<std::string> seen;
  std::vector<std::string> lines;
  std::size_t more = 0;

  void add(const std::string& file, std::string line) {
    if (!seen.insert(file).second) return;
    if (lines.size() < MAX_NAMED) lines.push_back(std::move(line));
    else ++more;
  }
  void report(std::vector<std::string>& warnings) const {
    warnings.insert(warnings.end(), lines.begin(), lines.end());
    if (more > 0)
      warnings.push_back("... and " + std::to_string(more) + " more samples found but not of a type this system reads");
  }
};

// The file a sample reference names. One that is there but not of a sample
// type this system takes is reported with that reason, never as missing.
std::optional<std::string> resolve_sample(formats::kontakt::SampleResolver& resolver, const std::string& ref,
                                          UntakenSamples& untaken) {
  const Json found = resolver.resolve(Json(ref));
  if (const Json* path = find_key(found, "resolved"); path != nullptr && path->is_string())
    return path->get<std::string>();
  if (value_default(found, "matched_by", nullptr) != "refused-not-audio") return std::nullopt;
  const Json anywhere = resolver.resolve_any(Json(ref));
  const Json* other = find_key(anywhere, "resolved");
  if (other == nullptr || !other->is_string()) return std::nullopt;
  const std::string file = other->get<std::string>();
  if (untaken.seen.count(file) != 0) return std::nullopt;
  const std::string type = model::path_extension(file);
  std::string why = type.empty() ? "a file without a type" : type + " files are not a sample type this system reads";
  const Json probe = model::probe_audio(file);
  if (probe.value("decode_status", std::string()) != model::DECODE_OK)
    why += " (" + value_text(value_default(probe, "decode_error", nullptr)) + ")";
  untaken.add(file, "Sample " + ref + " was found at " + file + ", but " + why);
  return std::nullopt;
}

// Why a document gave no region, with what it read: a program of includes
// that all failed says so, not only that no <region> was seen.
std::string no_regions_detail(const std::string& path, const formats::sfz::SfzExpandedDocument& document,
                              const formats::sfz::SfzProjectParse& parse, const std::vector<std::string>& warnings) {
  constexpr std::size_t MAX_NAMED_FILES = 10;
  std::string detail = path + (parse.skipped_regions > 0 ? " holds no SFZ region that can be read"
                                                         : " holds no SFZ regions (no <region> header was found)");
  if (document.files.size() > 1) {
    detail += "; the included files read were ";
    for (std::size_t i = 1; i < document.files.size() && i <= MAX_NAMED_FILES; ++i)
      detail += (i > 1 ? ", " : "") + document.files[i];
    if (document.files.size() - 1 > MAX_NAMED_FILES)
      detail += " and " + std::to_string(document.files.size() - 1 - MAX_NAMED_FILES) + " more";
  }
  for (const std::string& warning : warnings) detail += "; " + warning;
  return detail;
}

std::optional<std::string> search_dir_of(const std::string& sample_search_dir) {
  if (sample_search_dir.empty()) return std::nullopt;
  return expand_user(sample_search_dir);
}

Json parsed_project(const SfzProjectInputs& inputs, formats::kontakt::SampleResolver& resolver,
                    std::vector<std::string> warnings) {
  formats::sfz::SfzProjectServices services;
  services.key_value = [](const Json& value) { return app::sfz_key_value(value); };
  UntakenSamples untaken;
  services.resolve = [&resolver, &untaken](const std::string& ref) { return resolve_sample(resolver, ref, untaken); };
  services.enrich = [&inputs](Json& region) { app::enrich_region_audio_metadata(region, inputs.output_dir); };
  formats::sfz::SfzExpandedDocument document = formats::sfz::read_sfz_document(inputs.sfz_path, include_refusal);
  warnings.insert(warnings.end(), document.warnings.begin(), document.warnings.end());
  formats::sfz::SfzProjectParse parse = formats::sfz::parse_sfz_project_document(document, services);
  untaken.report(warnings);
  warnings.insert(warnings.end(), parse.warnings.begin(), parse.warnings.end());
  // A file of another kind (a WAV, a binary, notes) reads as SFZ text with
  // nothing in it: that is a refusal, not an empty instrument.
  if (parse.regions.empty()) throw HttpError(422, no_regions_detail(inputs.sfz_path, document, parse, warnings));

  Json normalized = Json::array();
  const model::DecodeProbe probe = [](const std::string& path) { return model::probe_audio(path); };
  for (const Json& raw : parse.regions) {
    model::NormalizeOptions options;
    options.original_reference = value_default(raw, "sample", nullptr);
    options.resolved_path = value_default(raw, "absolute_path", nullptr);
    options.mapping_source = std::string(model::MAPPING_NATIVE);
    options.probe = probe;
    options.warnings = &warnings;
    Json region = model::normalize_region(raw, options);
    const Json* loop_type = find_key(raw, "loop_type");
    if (truthy(loop_type) && to_lower(strip(value_text(*loop_type))) == "alternate" &&
        region.value("loop_mode", Json()) == "loop_forward")
      region["loop_mode"] = "loop_bidi";
    // A generator and an embedded sample name no file: each is counted as
    // what it is, so that the report's parts add up to what cannot play.
    const Json* sample = find_key(raw, "sample");
    if (sample != nullptr && sample->is_string() && parse.unsupported_samples.count(sample->get<std::string>()) != 0) {
      const bool generator = sample->get<std::string>().front() == '*';
      region["resolution_status"] =
          std::string(generator ? model::RESOLUTION_GENERATOR : model::RESOLUTION_UNSUPPORTED_CONTAINER);
      if (!generator) region["decode_status"] = std::string(model::DECODE_UNSUPPORTED_CODEC);
    }
    normalized.push_back(std::move(region));
  }

  std::int64_t resolved = 0, unsupported = 0;
  Json missing = Json::array();
  for (const Json& region : normalized) {
    const Json status = value_default(region, "resolution_status", nullptr);
    if (truthy(find_key(region, "absolute_path"))) ++resolved;
    else if (status == model::RESOLUTION_UNSUPPORTED_CONTAINER || status == model::RESOLUTION_GENERATOR) ++unsupported;
    // A region without a sample names no file to look for: a warning names
    // it by its line instead.
    else if (truthy(find_key(region, "sample"))) missing.push_back(value_default(region, "sample", nullptr));
  }
  const auto count = static_cast<std::int64_t>(normalized.size());
  Json report = model::build_import_report(count, count, resolved, unsupported, missing, Json::array(), Json::array());
  report["sample_storage"] = "external";
  report["sample_search_dir"] = inputs.sample_search_dir;
  model::add_mapping_report(report, normalized, "sfz_opcodes");
  model::add_audio_state_report(report, normalized, Json::array());
  // Regions an include refusal cost are part of the instrument as written:
  // counted beside the regions read, and named, so the report does not read
  // as the whole instrument.
  if (document.refused_regions > 0) {
    const auto refused = static_cast<std::int64_t>(document.refused_regions);
    report["includeRefusedRegions"] = refused;
    Json& notes = report["warnings"];
    if (!notes.is_array()) notes = Json::array();
    notes.push_back(std::to_string(refused) + " region(s) in refused #include files were not read.");
  }

  Json result = Json::object();
  result["project_name"] = file_stem(inputs.sfz_path);
  result["regions"] = normalized;
  result["layers"] = text_list(formats::sfz::sfz_layer_names(normalized, parse.group_labels));
  result["import_report"] = std::move(report);
  if (!warnings.empty()) result["warnings"] = text_list(warnings);
  register_nki_result_roots(result);
  refuse_unplayable(result, last_component(inputs.sfz_path));
  return result;
}

}  // namespace

std::optional<Json> load_sfz_sidecar(const SfzProjectInputs& inputs, std::vector<std::string>& warnings) {
  const std::string sidecar = path_join(inputs.output_dir, "autosampler.json");
  if (!exists_follow(sidecar)) return std::nullopt;
  if (!app::sidecar_belongs_to_sfz(sidecar, inputs.sfz_path)) {
    log_line("PROJECT LOAD", "autosampler.json in " + inputs.output_dir + " belongs to another .sfz; reading " +
                                 last_component(inputs.sfz_path) + " itself");
    return std::nullopt;
  }
  try {
    return sidecar_reply(inputs, sidecar);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    log_raw("Error loading autosampler.json: " + text + ". Falling back to SFZ file parser.");
    warnings.push_back("autosampler.json is damaged: " + text +
                       ". The project was reopened from its SFZ file, which does not carry groups, Sample Pool ids "
                       "or FX state. The damaged file was left in place.");
    return std::nullopt;
  }
}

Json parse_sfz_project(const SfzProjectInputs& inputs, const std::vector<std::string>& warnings) {
  formats::kontakt::SampleResolver resolver(inputs.sfz_path, search_dir_of(inputs.sample_search_dir));
  try {
    return parsed_project(inputs, resolver, warnings);
  } catch (const HttpError&) {
    throw;
  } catch (const formats::sfz::SfzDocumentTooLarge& error) {
    throw HttpError(413, std::string(error.what()));
  } catch (const ValueError& error) {
    // An opcode value the reader cannot convert: the document is wrong, not us.
    throw HttpError(422, "Cannot read " + last_component(inputs.sfz_path) + ": " + error.what());
  } catch (const TypeError& error) {
    throw HttpError(422, "Cannot read " + last_component(inputs.sfz_path) + ": " + error.what());
  } catch (const std::exception& error) {
    throw http::reader_failure("Cannot read " + last_component(inputs.sfz_path) + ": ", error);
  }
}

}  // namespace qm::api
