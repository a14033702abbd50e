// POST /api/project/export-x7l: a Yamaha X7L library made from a template
// library that the user chose, one of its waveforms replaced by the
// project's samples, on the sampler-format export frame.
#include <string>
#include <system_error>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "http/http_core.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

constexpr const char* NEEDS_TEMPLATE =
    "An X7L export needs a source .X7L to use as a template. A YSFC library cannot be written from scratch.";

struct X7lRequest {
  SamplerExportRequest common;
  std::string template_path;
  Json performance = nullptr;
  Json waveform = nullptr;
  std::optional<std::string> waveform_name;
};

X7lRequest read_request(const Json& payload, SamplerExportRequest common) {
  X7lRequest request;
  request.common = std::move(common);
  request.common.instrument_name.reset();  // the library has no instrument name to give
  request.template_path = text_or_empty(model::entry(payload, "template_path"));
  request.performance = model::entry(payload, "performance");
  request.waveform = model::entry(payload, "waveform");
  // The replaced waveform is named after the project unless a name is sent.
  const Json& name = model::entry(payload, "waveform_name");
  if (name.is_string() && !name.get<std::string>().empty()) {
    request.waveform_name = name.get<std::string>();
  } else {
    request.waveform_name = request.common.project_name;
  }
  return request;
}

// The template must be an X7L library file: the writer copies what it
// reads into the export, so nothing else may be named here.
void check_template(const std::string& template_path) {
  std::error_code ec;
  bool usable = !template_path.empty() && fs::is_regular_file(template_path, ec) && !ec;
  if (usable) {
    const fs::path real = fs::canonical(template_path, ec);
    usable = !ec && qm::to_lower(real.filename().string()).ends_with(".x7l");
  }
  if (!usable) throw http::HttpError(400, NEEDS_TEMPLATE);
}

// Writing over the template itself is the writer's refusal, in its own
// words, whatever `overwrite` says.
bool is_template(const fs::path& output_path, const std::string& template_path) {
  std::error_code ec;
  return fs::exists(output_path, ec) && !ec && fs::equivalent(output_path, template_path, ec) && !ec;
}

SamplerExportFormat x7l_format(const X7lRequest& request) {
  SamplerExportFormat format;
  format.word = "X7L";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"an X7L keybank", false};
  format.log_tag = "X7L EXPORT";
  format.folds_key_tracking = true;
  // The writer reads each region's file where it now lies, never where it
  // was found.
  format.reads_source_paths = false;
  format.extension = ".X7L";
  format.lossless = true;
  format.check_request = [&request] { check_template(request.template_path); };
  format.refusal_waived = [&request](const SamplerExportTarget& target) {
    return is_template(target.output_path, request.template_path);
  };
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::x7l::X7LExportError*>(&e) != nullptr;
  };
  const auto options = [&request] {
    formats::x7l::X7LExportOptions options;
    options.performance = request.performance;
    options.waveform = request.waveform;
    options.waveform_name = request.waveform_name;
    return options;
  };
  format.write = [&request, options](const Json& regions, const SamplerExportTarget& target) {
    return formats::x7l::export_x7l(request.template_path, regions, target.output_path.string(), options());
  };
  // The frame's own records, let go by the writer once it has planned them.
  format.write_own = [&request, options](Json& regions, const SamplerExportTarget& target) {
    return formats::x7l::export_x7l_taking(request.template_path, regions, target.output_path.string(), options());
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    out.files.emplace_back(text_or_empty(model::entry(report, "path")));
    return out;
  };
  format.answer = [](const Json& report, const SamplerExportTarget&) {
    qm::log_raw("[X7L EXPORT] path=" + qm::value_text(report_entry(report, "path")) +
                " regions=" + qm::value_text(report_entry(report, "regions_exported")) +
                " keybanks=" + qm::value_text(report_entry(report, "keybanks_written")) +
                " replaced=" + qm::value_repr(report_entry(report, "waveform_replaced")));
    return report;
  };
  return format;
}

}  // namespace

Json export_project_x7l(const Json& payload) {
  const X7lRequest request = read_request(payload, read_sampler_export_request(payload));
  return run_sampler_export(x7l_format(request), request.common);
}

// The template, performance and waveform are copied into the request
// before the regions may be taken.
Json export_project_x7l(Json&& payload) {
  const X7lRequest request = read_request(payload, take_sampler_export_request(payload));
  return run_sampler_export(x7l_format(request), request.common);
}

}  // namespace qm::api
