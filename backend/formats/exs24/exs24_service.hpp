#pragma once
// The one entry of the EXS24 import pipeline: checks the path, parses the
// instrument, builds its import plan and condenses it for the caller. Every
// failure it knows is an EXS24PreparationError with a stable code and a
// sentence for the user; a returned result has always succeeded.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "formats/exs24/exs24_import_plan.hpp"

namespace qm::formats::exs24 {

inline constexpr std::string_view SUPPORTED_EXTENSION = ".exs";
inline constexpr std::string_view ERROR_SOURCE_PATH_MISSING = "source_path_missing";
inline constexpr std::string_view ERROR_SOURCE_NOT_FOUND = "source_not_found";
inline constexpr std::string_view ERROR_SOURCE_NOT_FILE = "source_not_file";
inline constexpr std::string_view ERROR_UNSUPPORTED_EXTENSION = "unsupported_extension";
inline constexpr std::string_view ERROR_EXS_PARSE_FAILED = "exs_parse_failed";
inline constexpr std::string_view ERROR_IMPORT_PLAN_FAILED = "import_plan_failed";

class EXS24PreparationError : public qm::Error {
 public:
  EXS24PreparationError(std::string code, std::string message, std::optional<std::string> source_path = std::nullopt,
                        qm::Json details = qm::Json::object());
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& source_path() const noexcept { return source_path_; }
  const qm::Json& details() const noexcept { return details_; }
  // "code", "message", "source_path", "details", all always present.
  qm::Json to_dict() const;
  // EXS24PreparationError(code='...', message='...') in the quoted form.
  std::string repr() const;

 private:
  std::string code_;
  std::string message_;
  std::optional<std::string> source_path_;
  qm::Json details_;
};

struct EXS24PreparationResult {
  bool success = true;
  std::string source_path;
  std::string format_name;
  std::string instrument_name;
  EXS24ImportPlan plan;
  qm::Json summary = qm::Json::object();
  std::vector<std::string> warnings;
  qm::Json diagnostics = qm::Json::object();
};

// Failures raised while handling a lower-level one carry it nested
// (std::rethrow_if_nested reaches it).
EXS24PreparationResult prepare_exs24_import(const std::optional<std::string>& exs_path,
                                            const std::optional<std::vector<std::string>>& search_roots = std::nullopt,
                                            const qm::Json& user_selected_map_mode = nullptr);

// "plan" last, after "diagnostics".
qm::Json preparation_result_to_dict(const EXS24PreparationResult& result);

namespace service_detail {
// The resolved path of an acceptable instrument file, or the error.
std::string validated_source_path(const std::optional<std::string>& exs_path);
std::vector<std::string> merge_warnings(const std::vector<std::vector<std::string>>& groups);
qm::Json build_summary(const EXS24ImportPlan& plan);
qm::Json build_diagnostics(const EXSDocument& document, const EXS24ImportPlan& plan);
// prepare_exs24_import with the plan built on `threads` helper threads (1:
// the calling thread only); the result is the same for any count.
// `on_resolution` is handed to the plan (PlanOptions::on_resolution).
EXS24PreparationResult prepare_with_threads(const std::optional<std::string>& exs_path,
                                            const std::optional<std::vector<std::string>>& search_roots,
                                            const qm::Json& user_selected_map_mode, unsigned threads,
                                            const std::function<unsigned(const qm::Json&)>& on_resolution = {});
}  // namespace service_detail

}  // namespace qm::formats::exs24
