// POST /api/project/export-nsmpproj: a Nord Sample Editor project (the
// project file and its zones' WAV files) in the chosen folder, on the
// sampler-format export frame. The writer decides what happens to an
// existing project file, so nothing is refused for one; it names its files
// itself from the project stem.
#include <string>
#include <utility>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/file_names.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/nord/nsmpproj_export.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

std::string export_stem(const SamplerExportTarget& target) {
  std::string stem = app::safe_stem(target.name);
  if (stem.empty()) stem = "Quillmere_Export";
  return stem;
}

SamplerExportFormat nsmpproj_format() {
  SamplerExportFormat format;
  format.word = ".nsmpproj";
  format.log_tag = "NSMPPROJ EXPORT";
  // The writer never reads a region's `export_source_path`: a bank's
  // regions are spared a path each.
  format.reads_source_paths = false;
  format.folds_key_tracking = true;
  format.extension = ".nsmpproj";
  format.refuses_existing = false;
  format.reports_left_out = false;
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::nord::NsmpprojExportError*>(&e) != nullptr;
  };
  format.write = [](const Json& regions, const SamplerExportTarget& target) {
    return formats::nord::write_nsmpproj(regions, target.output_dir.string(), export_stem(target));
  };
  // The frame's own records: the writer takes the zones it keeps from them.
  format.write_own = [](Json& regions, const SamplerExportTarget& target) {
    return formats::nord::write_nsmpproj(std::move(regions), target.output_dir.string(), export_stem(target));
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    out.files.emplace_back(text_or_empty(model::entry(report, "project_path")));
    // The zones' WAV files go into the export folder itself.
    const std::string folder = text_or_empty(model::entry(report, "output_directory"));
    if (!folder.empty()) out.folders.emplace_back(folder);
    return out;
  };
  format.answer = [](const Json& report, const SamplerExportTarget&) {
    qm::log_raw("[NSMPPROJ EXPORT] path=" + qm::value_text(report_entry(report, "project_path")) +
                " zones=" + qm::value_text(report_entry(report, "zones_written")) +
                " samples=" + qm::value_text(report_entry(report, "samples_written")) +
                " missing=" + qm::value_text(report_entry(report, "missingFilesCount")));
    return report;
  };
  return format;
}

}  // namespace

namespace {

Json export_nsmpproj(SamplerExportRequest request) {
  // The request has neither field; the writer names the instrument from
  // the project stem.
  request.instrument_name.reset();
  request.overwrite = false;
  return run_sampler_export(nsmpproj_format(), request);
}

}  // namespace

Json export_project_nsmpproj(const Json& payload) { return export_nsmpproj(read_sampler_export_request(payload)); }

Json export_project_nsmpproj(Json&& payload) { return export_nsmpproj(take_sampler_export_request(payload)); }

}  // namespace qm::api
