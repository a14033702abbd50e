/*
 * Turns an instrument path into an import plan with a summary, warnings and diagnostics, or throws
 * an EXS24PreparationError that names the stage that failed. The path is checked first. The file
 * is then parsed on the calling thread while, with more than one thread, a helper indexes the
 * search roots. The plan is built from the parsed document and that index, if there is one. The
 * summary, warnings and diagnostics are condensed from the document and the plan, so they must be
 * taken before both are moved away at the end.
 */
#include "formats/exs24/exs24_service.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "common/background_release.hpp"
#include "common/ordered_parallel.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/exs24/exs24_errors.hpp"
#include "formats/exs24/exs24_parser.hpp"
#include "formats/exs24/exs24_resolver.hpp"

namespace qm::formats::exs24 {

using qm::Json;

// The base class is initialised before the members, so it copies the message before message_ takes
// it over. Details that are not an object are replaced by an empty one, which lets readers look up
// keys without testing the kind.
EXS24PreparationError::EXS24PreparationError(std::string code, std::string message,
                                             std::optional<std::string> source_path, Json details)
    : qm::Error(message),
      code_(std::move(code)),
      message_(std::move(message)),
      source_path_(std::move(source_path)),
      details_(details.is_object() ? std::move(details) : Json::object()) {}

Json EXS24PreparationError::to_dict() const {
  Json out = Json::object();
  out["code"] = code_;
  out["message"] = message_;
  // Null when the error arose before a path was resolved, as for a blank input.
  out["source_path"] = source_path_ ? Json(*source_path_) : Json(nullptr);
  out["details"] = details_;
  return out;
}

std::string EXS24PreparationError::repr() const {
  return "EXS24PreparationError(code=" + value_repr(Json(code_)) + ", message=" + value_repr(Json(message_)) + ")";
}

namespace service_detail {

namespace {

// The caught error's own type name, as the error answer reports it.
std::string reason_of(const std::exception& error) {
  // An exception outside the qm::Error family, such as std::bad_alloc, is reported under the
  // general name, so no library type name reaches the answer.
  if (dynamic_cast<const qm::Error*>(&error) != nullptr) return error_type_name(error);
  return "Error";
}

Json reason_details(const std::exception& error) {
  Json details = Json::object();
  details["reason"] = reason_of(error);
  return details;
}

// The extension runs from the last dot of the last component, when that dot
// is neither its first nor its last character.
std::string extension_of(const std::string& path) {
  const std::string name = last_component(path);
  const auto dot = name.rfind('.');
  // "piano.old.exs" gives ".exs", while ".exs" and "piano." both give an empty extension and are
  // later refused as unsupported.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

}  // namespace

std::string validated_source_path(const std::optional<std::string>& exs_path) {
  // The test for a value must come first, since the second half dereferences it. This error
  // carries no source path because nothing has been resolved yet.
  if (!exs_path || strip(*exs_path).empty()) {
    throw EXS24PreparationError(std::string(ERROR_SOURCE_PATH_MISSING), "No EXS file path was provided.");
  }
  // Not trimmed: a name may begin or end with a blank.
  const std::string resolved = real_path(expand_user(*exs_path));
  // The checks run from existence to kind to extension, so a missing file is reported as missing
  // and not as an irregular file. A folder named "kit.exs" fails at the second check, before its
  // extension is looked at.
  if (!exists_follow(resolved)) {
    throw EXS24PreparationError(std::string(ERROR_SOURCE_NOT_FOUND), "The EXS file does not exist.", resolved);
  }
  if (!is_regular_file_follow(resolved)) {
    throw EXS24PreparationError(std::string(ERROR_SOURCE_NOT_FILE), "The EXS path is not a regular file.", resolved);
  }
  const std::string extension = extension_of(resolved);
  // The comparison ignores case, so "KIT.EXS" passes, while the details report the extension as it
  // is spelled. It is taken from the resolved path, not from the text the caller gave.
  if (to_lower(extension) != SUPPORTED_EXTENSION) {
    Json details = Json::object();
    details["extension"] = extension;
    throw EXS24PreparationError(std::string(ERROR_UNSUPPORTED_EXTENSION),
                                "Unsupported file extension; expected '" + std::string(SUPPORTED_EXTENSION) + "'.",
                                resolved, std::move(details));
  }
  return resolved;
}

std::vector<std::string> merge_warnings(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& group : groups) {
    for (const auto& warning : group) {
      // The insertion succeeds for the first occurrence alone, so the output keeps the order of
      // first appearance: {a, b} and {b, c} give a, b, c.
      if (seen.insert(warning).second) out.push_back(warning);
    }
  }
  return out;
}

Json build_summary(const EXS24ImportPlan& plan) {
  // A sample with a status other than the three asked for below counts towards sample_count alone,
  // so the three need not add up to the total.
  const auto count_status = [&plan](std::string_view status) {
    std::int64_t n = 0;
    for (const auto& sample : plan.samples) n += sample.resolution_status == status ? 1 : 0;
    return n;
  };
  std::int64_t playable = 0;
  for (const auto& region : plan.regions) playable += region.playable ? 1 : 0;
  Json out = Json::object();
  out["sample_count"] = plan.samples.size();
  out["group_count"] = plan.groups.size();
  out["region_count"] = plan.regions.size();
  out["playable_region_count"] = playable;
  out["unresolved_region_count"] = plan.unresolved_regions.size();
  out["resolved_sample_count"] = count_status(STATUS_RESOLVED);
  out["missing_sample_count"] = count_status(STATUS_MISSING);
  out["ambiguous_sample_count"] = count_status(STATUS_AMBIGUOUS);
  out["suggested_map_mode"] = plan.suggested_map_mode;
  out["map_mode_source"] = plan.map_mode_source;
  out["map_mode_confidence"] = plan.map_mode_confidence;
  return out;
}

Json build_diagnostics(const EXSDocument& document, const EXS24ImportPlan& plan) {
  std::int64_t broken_samples = 0;
  std::int64_t broken_groups = 0;
  // The two counts are independent: a region with a broken sample reference and no source group
  // raises both.
  for (const auto& region : plan.regions) {
    broken_samples += region.sample_resolution_status == STATUS_BROKEN_REFERENCE ? 1 : 0;
    broken_groups += region.source_group_index.has_value() ? 0 : 1;
  }
  std::int64_t resolution_warnings = 0;
  for (const auto& sample : plan.samples) resolution_warnings += static_cast<std::int64_t>(sample.warnings.size());
  Json out = Json::object();
  // The first block speaks for the whole file. A document without blocks has no byte order to
  // report and gives null.
  out["parser_endianness"] = document.blocks.empty() ? Json(nullptr)
                                                     : Json(document.blocks.front().big_endian ? "big" : "little");
  out["parsed_block_count"] = document.blocks.size();
  out["unknown_block_count"] = document.unknown_blocks.size();
  out["trailing_data_size"] = document.trailing_data.size();
  out["broken_sample_reference_count"] = broken_samples;
  out["broken_group_reference_count"] = broken_groups;
  out["resolution_warning_count"] = resolution_warnings;
  out["plan_warning_count"] = plan.warnings.size();
  out["map_mode_reasons"] = Json(plan.map_mode_reasons);
  return out;
}

}  // namespace service_detail

EXS24PreparationResult prepare_exs24_import(const std::optional<std::string>& exs_path,
                                            const std::optional<std::vector<std::string>>& search_roots,
                                            const Json& user_selected_map_mode) {
  return service_detail::prepare_with_threads(exs_path, search_roots, user_selected_map_mode, import_helper_threads());
}

EXS24PreparationResult service_detail::prepare_with_threads(const std::optional<std::string>& exs_path,
                                                            const std::optional<std::vector<std::string>>& search_roots,
                                                            const Json& user_selected_map_mode, unsigned threads,
                                                            const std::function<unsigned(const Json&)>& on_resolution) {
  using namespace service_detail;
  // Runs before any helper is started, so an unacceptable path throws without a walk or a parse
  // having begun.
  const std::string source_path = validated_source_path(exs_path);

  // The search roots depend on the instrument's path alone, so they are
  // walked on a helper while the file is parsed; a failed parse drops a walk
  // not yet started. A walk that failed is made again by the resolution,
  // which then reports the failure where it always has.
  std::optional<Beside<IndexedSearchRoots>> indexing;
  // With one thread `indexing` stays empty, and the plan is built without a ready index.
  if (threads > 1) {
    // The path as the plan hands it to the resolution, which expands it.
    std::string instrument = expand_user(plan_detail::pure_path_text(expand_user(source_path)));
    // The helper owns copies of the path and of the roots, so it does not depend on the caller's
    // arguments staying alive.
    indexing.emplace(
        [instrument = std::move(instrument), search_roots] { return index_search_roots(instrument, search_roots); });
  }

  EXSDocument document;
  // Format errors and read errors share one code and differ in their sentence and in the reported
  // reason. Other exceptions leave this block unchanged. std::throw_with_nested must be called
  // inside the handler, because it attaches the exception being handled at that moment.
  try {
    document = parse_exs24(source_path);
  } catch (const EXS24Error& error) {
    std::throw_with_nested(EXS24PreparationError(std::string(ERROR_EXS_PARSE_FAILED),
                                                 "The file could not be parsed as an EXS24 instrument.", source_path,
                                                 reason_details(error)));
  } catch (const OSError& error) {
    std::throw_with_nested(EXS24PreparationError(std::string(ERROR_EXS_PARSE_FAILED), "The EXS file could not be read.",
                                                 source_path, reason_details(error)));
  }

  EXS24ImportPlan plan;
  try {
    PlanOptions options;
    options.user_selected_map_mode = user_selected_map_mode;
    options.threads = threads;
    options.on_resolution = on_resolution;
    std::optional<IndexedSearchRoots> indexed;
    // Failure to take the index is not an import failure: whatever is thrown here is swallowed,
    // and the plan goes on without an index.
    if (indexing) {
      try {
        indexed = indexing->take();
      } catch (...) {
        indexed.reset();
      }
    }
    // The options hold a bare pointer into `indexed`, which therefore has to stay in scope until
    // the build below has returned.
    if (indexed) options.indexed_roots = &*indexed;
    plan = build_exs24_import_plan(document, source_path, search_roots, options);
  } catch (const std::exception& error) {
    std::throw_with_nested(EXS24PreparationError(std::string(ERROR_IMPORT_PLAN_FAILED),
                                                 "The import plan could not be built for this EXS instrument.",
                                                 source_path, reason_details(error)));
  }

  std::vector<std::string> parser_warnings;
  for (const auto& issue : document.issues) {
    // Findings of severity "info" do not reach the user's warnings. Errors do, because a document
    // with recorded errors is still imported once a plan could be built for it.
    if (issue.severity == "error" || issue.severity == "warning") {
      parser_warnings.push_back("[" + issue.code + "] " + issue.message);
    }
  }

  EXS24PreparationResult result;
  result.success = true;
  result.source_path = source_path;
  result.format_name = FORMAT_NAME;
  result.instrument_name = plan.instrument_name;
  result.summary = build_summary(plan);
  // Parser findings come before plan warnings, and a text present in both keeps its earlier place.
  result.warnings = merge_warnings({parser_warnings, plan.warnings});
  result.diagnostics = build_diagnostics(document, plan);
  // Moved last among the uses of `plan`, since the name, summary, warnings and diagnostics above
  // still read it.
  result.plan = std::move(plan);
  // Thousands of zone records take milliseconds to free: not the caller's.
  release_in_background(std::move(document));
  return result;
}

Json preparation_result_to_dict(const EXS24PreparationResult& result) {
  Json out = Json::object();
  out["success"] = result.success;
  out["source_path"] = result.source_path;
  out["format_name"] = result.format_name;
  out["instrument_name"] = result.instrument_name;
  out["summary"] = result.summary;
  out["warnings"] = Json(result.warnings);
  out["diagnostics"] = result.diagnostics;
  out["plan"] = import_plan_to_dict(result.plan);
  return out;
}

}  // namespace qm::formats::exs24
