#include "api/import/import_result_guards.hpp"

#include <string>

#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "common/text.hpp"
#include "formats/kontakt/nki_importer.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

const Json& report_of(const Json& result, const Json& empty) {
  const Json* report = find_key(result, "import_report");
  return report != nullptr && report->is_object() ? *report : empty;
}

std::string text_or(const Json& record, std::string_view key, const std::string& fallback) {
  const Json* value = find_key(record, key);
  if (value == nullptr) return fallback;
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// The value as text, `fallback` when it is missing or empty.
std::string text_or_empty(const Json& record, std::string_view key, const std::string& fallback) {
  const Json* value = find_key(record, key);
  if (!truthy(value)) return fallback;
  return value->is_string() ? value->get<std::string>() : value_text(*value);
}

// A count as the report holds it; empty or missing is 0, and a count that
// is not a number at all is 0 too rather than a failure of the guard.
std::int64_t count_of(const Json& report, std::string_view key) {
  const Json* value = find_key(report, key);
  if (value == nullptr || !truthy(*value)) return 0;
  return lenient_int(*value, 0);
}

// The report's first three warnings, each on a line of its own.
std::string first_warnings(const Json& report) {
  std::string lines;
  const Json* warnings = find_key(report, "warnings");
  if (warnings == nullptr || !warnings->is_array()) return lines;
  std::size_t shown = 0;
  for (const Json& warning : *warnings) {
    if (shown++ == 3) break;
    lines += "\n" + (warning.is_string() ? warning.get<std::string>() : value_text(warning));
  }
  return lines;
}

}  // namespace

void register_nki_result_roots(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  for (const char* key : {"extracted_samples_dir", "linked_samples_dir"}) {
    const Json* own = find_key(result, key);
    const Json* folder = truthy(own) ? own : find_key(report, key);
    if (truthy(folder) && folder->is_string()) app::register_allowed_root(folder->get<std::string>());
  }
  const Json* regions = find_key(result, "regions");
  if (regions == nullptr || !regions->is_array()) return;
  for (const Json& region : *regions) {
    const Json* path = find_key(region, "absolute_path");
    app::register_sample_parent(path != nullptr && path->is_string() ? path->get<std::string>() : std::string());
  }
}

void refuse_foreign_kontakt_file(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  const Json* storage = find_key(report, "sample_storage");
  if (storage == nullptr || !storage->is_string() || storage->get<std::string>() != "not_kontakt") return;
  throw HttpError(400, text_or(report, "error", "This file is not a Kontakt instrument."));
}

const Json& guard_nki_result(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  if (truthy(find_key(report, "encrypted")))
    throw HttpError(422, text_or(report, "error", "Kontakt file is DRM encrypted."));
  if (truthy(find_key(report, "kontakt_patch")) && !truthy(find_key(report, "zone_mapping_readable")))
    throw HttpError(422, text_or(report, "error", "Kontakt mapping could not be read."));
  const std::int64_t total = count_of(report, "totalSampleReferences");
  if (count_of(report, "resolvedSamples") != 0) return result;

  const Json* storage_value = find_key(report, "sample_storage");
  const std::string storage = truthy(storage_value) ? (storage_value->is_string() ? storage_value->get<std::string>()
                                                                                  : value_text(*storage_value))
                                                    : std::string("unknown");
  std::string detail =
      total != 0 ? "Kontakt instrument structure was read, but none of its " + std::to_string(total) +
                       " sample references could be resolved. The project was not loaded as a playable instrument."
                 : std::string("Kontakt instrument contains no sample references.");
  if (const std::int64_t unsupported = count_of(report, "unsupportedSamples"); unsupported != 0)
    detail += " " + std::to_string(unsupported) + " reference(s) are in an unsupported container/format.";
  detail += " (sample storage: " + storage + ")";
  throw HttpError(422, detail + first_warnings(report));
}

const Json& guard_x7l_result(const Json& result) {
  const Json empty = Json::object();
  const Json& report = report_of(result, empty);
  if (truthy(find_key(result, "regions"))) return result;
  const std::int64_t rom = count_of(report, "preset_rom_elements");
  const std::int64_t fm = count_of(report, "fm_x_parts");
  const std::string name = "'" + text_or_empty(report, "performance_name", "This performance") + "'";
  std::string detail;
  if (rom != 0 && count_of(report, "waveforms_extracted") == 0)
    detail = name + " plays only Yamaha preset ROM waveforms (" + std::to_string(rom) +
             " element(s)). That audio lives in the instrument itself, not in the .X7L file, so there is nothing to "
             "import. Choose a performance that uses the library's own waveforms.";
  else if (fm != 0 && count_of(report, "awm_parts") == 0)
    detail = name + " is an FM-X performance (" + std::to_string(fm) +
             " part(s)). FM-X is synthesised and carries no samples, so there is nothing to import.";
  else detail = name + " produced no playable regions.";
  throw HttpError(422, detail + first_warnings(report));
}

std::string kontakt_refusal(std::string_view opening) {
  const std::string reason = formats::kontakt::last_nki_read_refusal();
  return std::string(opening) +
         (reason.empty() ? std::string("the file is no Kontakt instrument the reader can read") : reason) + ".";
}

}  // namespace qm::api
