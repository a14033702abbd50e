// POST /api/project/export-exs24: one EXS24 instrument with its samples
// folder, on the sampler-format export frame.
#include <filesystem>
#include <string>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/frame/source_preset_parts.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace fs = std::filesystem;

namespace {

struct Exs24Request {
  SamplerExportRequest common;
  bool copy_samples = true;
};

Exs24Request read_request(const Json& payload, SamplerExportRequest common) {
  Exs24Request request;
  request.common = std::move(common);
  // Left out: the default, true; an explicit null links in place.
  const Json* copy = qm::find_key(payload, "copy_samples");
  request.copy_samples = copy == nullptr || *copy == true;
  return request;
}

Json write_one_exs24(const Json& part, Json* owned, const SamplerExportTarget& one, bool copy_samples) {
  formats::exs24::ExportOptions options;
  options.instrument_name = one.instrument_name;
  options.copy_samples = copy_samples;
  // Baked samples live in the temporary folder, which the export removes.
  options.must_copy_under = one.temp_dir.string();
  if (one.output_dir != one.published_dir) options.published_dir = one.published_dir.string();
  return formats::exs24::export_exs24(part, one.output_path.string(), options, owned);
}

SamplerExportFormat exs24_format(bool copy_samples, const Json& regions) {
  SamplerExportFormat format;
  format.word = "EXS24";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"an EXS24 zone", false};
  format.log_tag = "EXS24 EXPORT";
  // The writer never reads a region's `export_source_path`: a bank's
  // regions are spared a path each.
  format.reads_source_paths = false;
  format.folds_key_tracking = true;
  format.extension = ".exs";
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::exs24::EXS24ExportError*>(&e) != nullptr;
  };
  // An EXS24 file holds one instrument: a bank read back whole becomes one
  // file per source preset, each with its samples folder.
  format.write = [copy_samples](const Json& regions, const SamplerExportTarget& target) {
    return write_source_preset_parts(regions, target, ".exs",
                                     [&](const Json& part, Json* owned, const SamplerExportTarget& one) {
                                       return write_one_exs24(part, owned, one, copy_samples);
                                     });
  };
  // Handed the records the bakes made, each preset's go with its file.
  format.write_own = [copy_samples](Json& regions, const SamplerExportTarget& target) {
    return write_source_preset_parts_taking(regions, target, ".exs",
                                            [&](const Json& part, Json* owned, const SamplerExportTarget& one) {
                                              return write_one_exs24(part, owned, one, copy_samples);
                                            });
  };
  format.refuse_other_files = [&regions](const SamplerExportTarget& target) {
    refuse_existing_parts(regions, target, ".exs");
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    for (const Json& part : part_reports(report)) {
      out.files.emplace_back(text_or_empty(model::entry(part, "path")));
      const std::string samples = text_or_empty(model::entry(part, "samples_dir"));
      if (!samples.empty()) out.folders.emplace_back(samples);
    }
    return out;
  };
  format.answer = [](const Json& written, const SamplerExportTarget&) {
    for (const Json& part : part_reports(written)) {
      const Json& samples_dir = model::entry(part, "samples_dir");
      if (qm::truthy(samples_dir) && samples_dir.is_string())
        app::keep_place(samples_dir.get<std::string>(), app::PlaceOrigin::Made);
    }
    const Json report = merged_part_report(written, "path");
    qm::log_raw("[EXS24 EXPORT] path=" + qm::value_text(report_entry(report, "path")) +
                " zones=" + qm::value_text(report_entry(report, "zones")) +
                " groups=" + qm::value_text(report_entry(report, "groups")) +
                " samples=" + qm::value_text(report_entry(report, "samples")));
    return report;
  };
  return format;
}

Json export_exs24(const Json& payload, SamplerExportRequest common) {
  const Exs24Request request = read_request(payload, std::move(common));
  SamplerExportFormat format = exs24_format(request.copy_samples, request.common.region_list());
  // The set is staged and published whole, the instrument last, unless its
  // samples folder is there already: it is shared with the instruments
  // exported into the folder before, and each copy is named against theirs.
  std::error_code ec;
  format.stages_set = request.common.output_dir.empty() ||
                      !fs::exists(fs::symlink_status(fs::path(request.common.output_dir) / "Samples", ec));
  return run_sampler_export(format, request.common);
}

}  // namespace

Json export_project_exs24(const Json& payload) { return export_exs24(payload, read_sampler_export_request(payload)); }

Json export_project_exs24(Json&& payload) { return export_exs24(payload, take_sampler_export_request(payload)); }

}  // namespace qm::api
