// POST /api/project/export-kmp: Korg KMP multisamples (one per velocity
// layer and channel) with their KSF folders, on the sampler-format export
// frame.
#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include "api/export/frame/export_sources.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "api/export/sampler_formats/sampler_export_routes.hpp"
#include "app/storage/file_names.hpp"
#include "app/http_file_conflict.hpp"
#include "model/record_fields.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "formats/korg/korg_export.hpp"
#include "formats/korg/korg_files.hpp"
#include "model/record_fields.hpp"

namespace qm::api {

namespace {

// Whether `rest` is one of the tags the writer puts after the stem: a
// velocity layer "_V<n>", then a channel "_L" or "_R", each optional.
bool kmp_family_tag(std::string_view rest) {
  // The order is fixed: "_V2_L" loses "_V2" and leaves "_L", which matches, while "_L_V2" matches
  // nothing. On a shorter `rest`, substr(0, 2) just returns what there is.
  if (rest.substr(0, 2) == "_V") {
    std::size_t digits = 2;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // "_V" with no digit after it, as in "_Vox", is no layer tag.
    if (digits == 2) return false;
    rest.remove_prefix(digits);
  }
  // An empty rest counts too: it is the bare stem, or a stem with a layer tag and no channel.
  return rest.empty() || rest == "_L" || rest == "_R";
}

// Looks at the folder's direct entries only and stops at the first match, whatever the case of its
// extension.
bool holds_ksf(const fs::path& folder) {
  std::error_code ec;
  // The error_code overloads keep the scan from throwing: a folder that can't be opened or read on
  // ends the loop, and the answer is false unless a match came first.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (qm::to_lower(it->path().extension().string()) == ".ksf") return true;
  }
  return false;
}

// Throws on anything but a list, so a malformed report fails the answer instead of passing for an
// export without files.
Json kmp_paths(const Json& kmp_files) {
  Json paths = Json::array();
  if (!kmp_files.is_array()) throw qm::RuntimeError("the writer's kmp_files are not a list");
  for (const Json& file : kmp_files) paths.push_back(report_entry(file, "kmp_path"));
  return paths;
}

SamplerExportFormat kmp_format() {
  SamplerExportFormat format;
  // One export can make several .KMP files and KSF folders, so they are staged and published as
  // one set.
  format.stages_set = true;
  format.word = "KMP";
  format.forward_only_loops = SamplerExportFormat::ForwardOnlyLoops{"a KMP multisample", false};
  format.log_tag = "KMP EXPORT";
  // The writer names a zone after its source, which is its
  // `absolute_path` unless its loop was baked: a bank's regions are
  // spared a path each.
  format.reads_baked_source_paths_only = true;
  format.folds_key_tracking = true;
  format.extension = ".KMP";
  // The check takes the folder and the bare file name apart, because it compares that name with
  // the folder's entries.
  format.refuse_other_files = [](const SamplerExportTarget& target) {
    refuse_existing_kmp_family(target.output_dir.string(), target.output_path.filename().string());
  };
  format.is_refusal = [](const std::exception& e) {
    return dynamic_cast<const formats::korg::KorgKmpExportError*>(&e) != nullptr;
  };
  format.write = [](const Json& regions, const SamplerExportTarget& target) {
    return formats::korg::export_kmp(regions, target.output_path.string(), target.instrument_name);
  };
  // The bakes' own records: the writer lets go of those it writes no zone from.
  format.write_own = [](Json& regions, const SamplerExportTarget& target) {
    return formats::korg::export_kmp_taking(regions, target.output_path.string(), target.instrument_name);
  };
  format.outputs = [](const Json& report) {
    SamplerWriterOutputs out;
    const Json& files = model::entry(report, "kmp_files");
    // A report without the list gives no outputs here; the answer hook is the one that throws for
    // it, through kmp_paths.
    if (!files.is_array()) return out;
    for (const Json& file : files) {
      out.files.emplace_back(text_or_empty(model::entry(file, "kmp_path")));
      out.folders.emplace_back(text_or_empty(model::entry(file, "ksf_dir")));
    }
    return out;
  };
  format.answer = [](const Json& report, const SamplerExportTarget&) {
    const Json& files = report_entry(report, "kmp_files");
    // The size is read only from a list, so the line is still logged, with files=0, before
    // kmp_paths throws below.
    qm::log_raw("[KMP EXPORT] files=" + std::to_string(files.is_array() ? files.size() : 0) +
                " path=" + qm::value_text(report_entry(report, "kmp_path")) +
                " zones=" + qm::value_text(report_entry(report, "zones_written")) +
                " ksf_dir=" + qm::value_text(report_entry(report, "ksf_dir")));
    // Unlike the GIG answer, this one is built anew: the writer's kmp_path, ksf_dir and
    // zones_written become path, samples_dir and regions_exported.
    Json answer = Json::object();
    answer["path"] = report_entry(report, "kmp_path");
    answer["samples_dir"] = report_entry(report, "ksf_dir");
    answer["regions_exported"] = report_entry(report, "zones_written");
    answer["kmp_files"] = kmp_paths(files);
    Json warnings = Json::array();
    for (const Json& w : report_entry(report, "warnings")) warnings.push_back(w);
    // The writer names the regions whose keys were taken; the others had no
    // root key or no audio file.
    std::size_t unplayable = 0;
    // Each comparison adds 0 or 1. The text must match the writer's reason exactly: if it is
    // reworded there, those regions are counted here as well. With three skipped entries, one of
    // them for covered keys, the warning says 2.
    for (const Json& entry : report_entry(report, "zones_skipped"))
      unplayable += qm::value_text(model::entry(entry, "reason")) != "keys already covered in its velocity layer";
    if (unplayable > 0)
      warnings.push_back(std::to_string(unplayable) + " region(s) skipped (no root key or no audio file).");
    answer["warnings"] = std::move(warnings);
    return answer;
  };
  return format;
}

}  // namespace

// Looks for what an earlier export under the same stem left in the folder, not just the one file
// name. For "Piano.KMP", an existing "Piano_V1_L.KMP" is a conflict, while "Piano2.KMP" is not,
// since "2" is no tag. A folder that can't be listed gives no entries, so nothing is refused.
void refuse_existing_kmp_family(const std::string& output_dir, const std::string& kmp_file_name) {
  const auto [stem, ext] = app::split_extension(kmp_file_name);
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes the first conflict reported the same from
  // run to run.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    // Past this line the name is at least as long as the stem, which keeps the folder check's
    // substr in range.
    if (name.compare(0, stem.size(), stem) != 0) continue;
    const auto [entry_stem, entry_ext] = app::split_extension(name);
    std::error_code type_ec;
    const bool folder = fs::is_directory(entry, type_ec);
    // With its extension cut off, an entry's stem can be shorter than the stem sought, even though
    // the full name starts with it. The size test must come before substr, which throws when the
    // start lies past the end.
    if (!folder && entry_ext == ext && entry_stem.size() >= stem.size() &&
        kmp_family_tag(std::string_view(entry_stem).substr(stem.size()))) {
      app::file_exists_conflict(entry.string(), false);
    }
    // A folder's name is compared whole, with no extension split off, and it conflicts only if it
    // holds a KSF file: an unrelated folder of the same name doesn't stop the export.
    if (folder && kmp_family_tag(std::string_view(name).substr(stem.size())) && holds_ksf(entry)) {
      app::file_exists_conflict(entry.string(), false);
    }
  }
}

Json export_project_kmp(const Json& payload) {
  return run_sampler_export(kmp_format(), read_sampler_export_request(payload));
}

Json export_project_kmp(Json&& payload) {
  return run_sampler_export(kmp_format(), take_sampler_export_request(payload));
}

}  // namespace qm::api
