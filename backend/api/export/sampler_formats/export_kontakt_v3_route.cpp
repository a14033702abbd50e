// POST /api/project/export-kontakt-v3: one Kontakt v3 instrument with its
// samples folder, on the sampler-format export frame; the amplitude
// envelopes sent beside the regions travel with them to the writer.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/frame/source_preset_parts.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/http_file_conflict.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/kontakt/kontakt_v3_export.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "model/record_fields.hpp"
#include "model/span_writer.hpp"

namespace qm::api {

namespace {

// A value of an envelope entry as a number: numbers (and true/false) as
// they are, text as a decimal number; nullopt for null and for anything
// that reads as no number, which leaves the region's own value. `strict`
// lets the conversion's error out instead.
std::optional<double> envelope_value(const Json& entry, std::string_view key, bool strict) {
  const Json& value = model::entry(entry, key);
  if (value.is_null()) return std::nullopt;
  if (strict) return qm::strict_real(value);
  if (!value.is_number() && !value.is_boolean() && !value.is_string()) return std::nullopt;
  try {
    return qm::strict_real(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct KontaktRequest {
  SamplerExportRequest common;
  std::optional<std::vector<EnvelopeEntry>> envelopes;
};

Json result_record(const formats::kontakt::KontaktV3ExportResult& result) {
  Json warnings = Json::array();
  for (const std::string& w : result.warnings) warnings.push_back(w);
  Json record = Json::object();
  record["out_path"] = result.out_path;
  record["samples_dir"] = result.samples_dir ? Json(*result.samples_dir) : Json(nullptr);
  record["zone_count"] = result.zone_count;
  record["warnings"] = std::move(warnings);
  return record;
}

Json write_instrument(const Json& regions, Json* owned, const SamplerExportTarget& target,
                      formats::kontakt::SharedKontaktSamples* shared) {
  return result_record(formats::kontakt::export_kontakt_v3(
      regions, target.output_path.string(), Json(target.instrument_name), "patch_and_samples", {}, {}, owned, shared));
}

// A bank written as a file per preset keeps its samples in one folder
// beside them, named after the export, where a folder per preset held a
// copy of each sample every preset plays. Null for one instrument, which
// keeps a folder of its own.
std::unique_ptr<formats::kontakt::SharedKontaktSamples> shared_samples(const Json& regions,
                                                                       const SamplerExportTarget& target) {
  if (source_preset_parts(regions, target.name, ".nki", false).empty()) return nullptr;
  auto shared = std::make_unique<formats::kontakt::SharedKontaktSamples>();
  shared->folder_name = formats::kontakt::kontakt_v3_samples_folder_name(target.output_path.string());
  shared->source_ids = model::source_keys(regions);
  return shared;
}

// The shared folder's name for the request's bank, or none for one instrument.
std::optional<fs::path> shared_samples_dir(const Json& regions, const SamplerExportTarget& target) {
  if (source_preset_parts(regions, target.name, ".nki", false).empty()) return std::nullopt;
  return target.output_dir / formats::kontakt::kontakt_v3_samples_folder_name(target.output_path.string());
}

SamplerExportFormat kontakt_v3_format(const Json& regions) {
  SamplerExportFormat format;
  format.stages_set = true;
  format.word = "Kontakt v3";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a Kontakt v3 zone", false};
  format.log_tag = "KONTAKT V3 EXPORT";
  // The writer never reads a region's `export_source_path`: a bank's
  // regions are spared a path each.
  format.reads_source_paths = false;
  format.folds_key_tracking = true;
  format.extension = ".nki";
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::kontakt::KontaktV3ExportError*>(&e) != nullptr;
  };
  // A Kontakt v3 file holds one instrument: a bank read back whole becomes
  // one file per source preset, all beside the one samples folder they
  // share, in one set.
  format.write = [](const Json& regions, const SamplerExportTarget& target) {
    const auto shared = shared_samples(regions, target);
    return write_source_preset_parts(regions, target, ".nki",
                                     [&](const Json& part, Json* owned, const SamplerExportTarget& one) {
                                       return write_instrument(part, owned, one, shared.get());
                                     });
  };
  // The bakes' own records: each preset's are let go once its file is
  // written, instead of the whole bank staying till the last.
  format.write_own = [](Json& regions, const SamplerExportTarget& target) {
    const auto shared = shared_samples(regions, target);
    return write_source_preset_parts_taking(regions, target, ".nki",
                                            [&](const Json& part, Json* owned, const SamplerExportTarget& one) {
                                              return write_instrument(part, owned, one, shared.get());
                                            });
  };
  format.refuse_other_files = [&regions](const SamplerExportTarget& target) {
    refuse_existing_parts(regions, target, ".nki");
    // The bank's one samples folder would be written into, and its files
    // over those of another export's.
    if (const auto folder = shared_samples_dir(regions, target)) app::file_exists_conflict(folder->string(), false);
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    for (const Json& part : part_reports(report)) {
      out.files.emplace_back(text_or_empty(model::entry(part, "out_path")));
      const std::string samples = text_or_empty(model::entry(part, "samples_dir"));
      // A bank's files name one folder: it is listed once.
      if (!samples.empty() && std::find(out.folders.begin(), out.folders.end(), fs::path(samples)) == out.folders.end())
        out.folders.emplace_back(samples);
    }
    return out;
  };
  format.answer = [](const Json& written, const SamplerExportTarget&) {
    const Json report = merged_part_report(written, "out_path");
    qm::log_raw("[KONTAKT V3 EXPORT] path=" + qm::value_text(report_entry(report, "out_path")) +
                " zones=" + qm::value_text(report_entry(report, "zone_count")) +
                " samples_dir=" + qm::value_text(report_entry(report, "samples_dir")));
    Json answer = Json::object();
    answer["path"] = report_entry(report, "out_path");
    answer["samples_dir"] = report_entry(report, "samples_dir");
    answer["regions_exported"] = report_entry(report, "zone_count");
    answer["warnings"] = report_entry(report, "warnings");
    if (report.contains("out_paths")) {
      answer["paths"] = report["out_paths"];
      answer["instrument_count"] = report["instrument_count"];
    }
    return answer;
  };
  return format;
}

}  // namespace

std::optional<std::vector<EnvelopeEntry>> read_envelopes(const Json& payload, bool strict) {
  const Json& list = model::entry(payload, "envelopes");
  if (!list.is_array()) return std::nullopt;
  std::vector<EnvelopeEntry> entries;
  entries.reserve(list.size());
  for (const Json& entry : list) {
    entries.push_back(
        EnvelopeEntry{envelope_value(entry, "ampeg_attack", strict), envelope_value(entry, "ampeg_decay", strict),
                      envelope_value(entry, "ampeg_sustain", strict), envelope_value(entry, "ampeg_release", strict)});
  }
  return entries;
}

void apply_envelopes(Json& regions, const std::optional<std::vector<EnvelopeEntry>>& envelopes) {
  if (!envelopes || envelopes->empty() || !regions.is_array() || envelopes->size() != regions.size()) return;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    Json& region = regions[i];
    if (!region.is_object()) continue;
    const EnvelopeEntry& entry = (*envelopes)[i];
    const std::array<std::pair<const char*, const std::optional<double>*>, 4> fields = {{
        {"ampeg_attack", &entry.ampeg_attack},
        {"ampeg_decay", &entry.ampeg_decay},
        {"ampeg_sustain", &entry.ampeg_sustain},
        {"ampeg_release", &entry.ampeg_release},
    }};
    for (const auto& [key, value] : fields) {
      if (*value) region[key] = **value;
    }
  }
}

namespace {

Json export_kontakt_v3(const Json& payload, SamplerExportRequest common) {
  const bool handed = common.handed_regions != nullptr;
  KontaktRequest request{std::move(common), read_envelopes(payload)};
  // Envelopes that fit the regions change them: only then are they copied
  // (taken over, when the payload was handed over).
  const Json& sent = request.common.region_list();
  if (request.envelopes && !request.envelopes->empty() && sent.is_array() && request.envelopes->size() == sent.size()) {
    apply_envelopes(request.common.own_regions(), request.envelopes);
    // The request's own list, read by the checks only, the frame may take.
    if (handed) request.common.handed_regions = &request.common.regions;
  }
  return run_sampler_export(kontakt_v3_format(request.common.region_list()), request.common);
}

}  // namespace

Json export_project_kontakt_v3(const Json& payload) {
  return export_kontakt_v3(payload, read_sampler_export_request(payload));
}

Json export_project_kontakt_v3(Json&& payload) {
  return export_kontakt_v3(payload, take_sampler_export_request(payload));
}

}  // namespace qm::api
