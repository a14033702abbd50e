// POST /api/project/export-gig: one GIG file, on the sampler-format export
// frame.
#include <string>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/gig/gig_chunks.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

// Builds the settings and hooks that run_sampler_export works from. No lambda captures anything,
// so the format holds nothing of the request: regions, path and instrument name reach the hooks as
// arguments.
SamplerExportFormat gig_format() {
  SamplerExportFormat format;
  format.word = "GIG";
  format.log_tag = "GIG EXPORT";
  format.folds_key_tracking = true;
  format.extension = ".gig";
  // GIG holds integer PCM only.
  format.float_subtype = "PCM_24";
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so any
  // exception other than a GIGExportError, or a type derived from it, answers false.
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::gig::GIGExportError*>(&e) != nullptr;
  };
  format.write = [](const Json& regions, const SamplerExportTarget& target) {
    return formats::gig::export_gig(regions, target.output_path, Json(target.instrument_name));
  };
  // The bakes' own records: the writer lets each go once planned.
  format.write_own = [](Json& regions, const SamplerExportTarget& target) {
    return formats::gig::export_gig_taking(regions, target.output_path, Json(target.instrument_name));
  };
  // The report names a single path, so one file is listed and no folders, unlike the formats that
  // write a samples folder.
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    out.files.emplace_back(text_or_empty(model::entry(report, "path")));
    return out;
  };
  // Only logs; the writer's report goes out unchanged as the answer, under the writer's own key
  // names.
  format.answer = [](const Json& report, const SamplerExportTarget&) {
    qm::log_raw("[GIG EXPORT] path=" + qm::value_text(report_entry(report, "path")) +
                " regions=" + qm::value_text(report_entry(report, "regions_exported")) +
                " waves=" + qm::value_text(report_entry(report, "waves")));
    return report;
  };
  return format;
}

}  // namespace

Json export_project_gig(const Json& payload) {
  return run_sampler_export(gig_format(), read_sampler_export_request(payload));
}

// Chosen for an rvalue payload; the request is read through take_sampler_export_request instead of
// the copying route's reader.
Json export_project_gig(Json&& payload) {
  return run_sampler_export(gig_format(), take_sampler_export_request(payload));
}

}  // namespace qm::api
