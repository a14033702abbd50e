/*
 * Answers requests that list or import the performances of an X7L library, and opens such a
 * library for the project loader. Both endpoints first turn a missing path into a 404. Loading
 * then allows the library's folder, reads through guarded_read so that reader errors become HTTP
 * statuses, registers the folders of the result, and only then decides by the "instruments" list
 * how to log and answer. The project branch shares the read guard and the result guard, but leaves
 * the choice of performance and folder to the reader.
 */
#include "api/import/x7l_routes.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "api/import/import_result_guards.hpp"
#include "api/import/import_routes.hpp"
#include "api/import/project_load.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "sampling/engine/region_map_mode.hpp"

namespace qm::api {

namespace {

using qm::http::HttpError;

constexpr const char* LOG_TAG = "X7L LOAD";

void require_existing(const std::string& path) {
  if (path.empty() || !exists_follow(path)) throw HttpError(404, "X7L file not found: " + path);
}

// A read of the library: the reader's value errors answer 422 with their
// text, a file it cannot read 400, a fault of the reader's own 500.
std::optional<Json> guarded_read(const std::function<std::optional<Json>()>& read) {
  // Handler order matters: an HttpError leaves with the status it already has, and ValueError must
  // come before std::exception or its 422 would turn into the general reader failure.
  try {
    return read();
  } catch (const HttpError&) {
    throw;
  } catch (const qm::ValueError& error) {
    throw HttpError(422, std::string(error.what()));
  } catch (const std::exception& error) {
    throw http::reader_failure("Failed to parse X7L file: ", error);
  }
}

// The reader found nothing it could read in a file that exists.
constexpr const char* NOT_A_LIBRARY = ": the file is no Yamaha library the reader can read.";

// A missing key and a value that is no array both count as 0, so callers can test for an empty
// list without checking the shape first.
std::size_t list_size(const Json& record, const char* key) {
  const Json* list = find_key(record, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

std::string report_value(const Json& report, const char* key) {
  return value_text(value_default(report, key, nullptr));
}

// The one-performance shape: logged (also when it is about to be refused),
// guarded, classified.
Json answer_performance(Json& result) {
  const Json report = value_default(result, "import_report", Json::object());
  // Logged before the guard because the guard may throw, and the counts would then never reach the
  // log.
  log_line(LOG_TAG, "OK \xE2\x80\x94 " + std::to_string(list_size(result, "regions")) + " regions, " +
                        report_value(report, "extracted_keybanks") + "/" + report_value(report, "total_keybanks") +
                        " key banks, " + report_value(report, "stereo_pairs") + " stereo pair(s)");
  guard_x7l_result(result);
  return std::move(sampling::with_instrument_map_modes(result));
}

// The project loader's branch: the reader's own choice of performance and
// folder, the reader's texts, the X7L guard.
Json load_x7l_project(const ProjectLoadRequest& request) {
  // The lambda captures the request by reference, which holds because guarded_read calls it before
  // returning.
  std::optional<Json> result =
      guarded_read([&] { return formats::x7l::read_x7l(request.path, std::nullopt, nullptr); });
  if (!result) throw HttpError(400, std::string("Failed to parse Yamaha (.x7l) file") + NOT_A_LIBRARY);
  // Registration comes before the guard, so the folders are registered even for a result that is
  // then refused.
  register_nki_result_roots(*result);
  guard_x7l_result(*result);
  return std::move(sampling::with_instrument_map_modes(*result));
}

}  // namespace

X7LLoadRequest X7LLoadRequest::from_json(const Json& payload) {
  X7LLoadRequest request;
  request.x7l_path = payload.at("x7l_path").get<std::string>();
  // An absent "performance" becomes null, the value load_x7l_endpoint tests to decide between one
  // performance and the whole library.
  request.performance = value_default(payload, "performance", nullptr);
  return request;
}

Json list_x7l_performances_endpoint(const X7LLoadRequest& request) {
  require_existing(request.x7l_path);
  Json performances;
  try {
    // Unlike guarded_read, any standard exception here answers 422, since a listing has no other
    // outcome to tell apart.
    performances = formats::x7l::list_x7l_performances(request.x7l_path);
  } catch (const std::exception& error) {
    throw HttpError(422, std::string("Failed to read X7L library: ") + error.what());
  }
  std::int64_t failed = 0;
  // Entries with a parse error stay in the list and in its count: 5 entries of which 2 failed give
  // performance_count 5 and failed_count 2.
  for (const Json& entry : performances)
    if (truthy(find_key(entry, "parse_error"))) ++failed;
  // Taken before the list is moved into the reply, after which its size could no longer be relied
  // on.
  const auto count = static_cast<std::int64_t>(performances.size());
  Json reply = Json::object();
  reply["x7l_path"] = request.x7l_path;
  reply["performances"] = std::move(performances);
  reply["performance_count"] = count;
  reply["failed_count"] = failed;
  return reply;
}

Json load_x7l_endpoint(const X7LLoadRequest& request) {
  const std::string& path = request.x7l_path;
  require_existing(path);
  log_line(LOG_TAG, "Selected: " + path + " (performance=" + value_repr(request.performance) + ")");
  // Made absolute first, so that a bare file name still yields the directory it lies in.
  std::string library_dir = parent_folder(abs_path(path));
  if (library_dir.empty()) library_dir = ".";
  RequestRoots(path).folder(library_dir);

  // Listing the performances happens inside the guarded read too, so a failure there gets the same
  // statuses as a failed import.
  std::optional<Json> result = guarded_read([&]() -> std::optional<Json> {
    if (!request.performance.is_null()) return formats::x7l::read_x7l(path, std::nullopt, request.performance);
    // No performance named: a library of several is imported whole.
    if (formats::x7l::list_x7l_performances(path).size() > 1) return formats::x7l::read_x7l_all(path);
    return formats::x7l::read_x7l(path, std::nullopt, nullptr);
  });
  if (!result) throw HttpError(400, std::string("Failed to parse X7L file") + NOT_A_LIBRARY);
  register_nki_result_roots(*result);

  // A result without instruments is the single-performance shape and goes through
  // answer_performance with its guard; one with instruments is logged by its totals below.
  if (list_size(*result, "instruments") == 0) return answer_performance(*result);
  const Json report = value_default(*result, "import_report", Json::object());
  log_line(LOG_TAG, "OK \xE2\x80\x94 " + report_value(report, "instruments_created") + " instruments, " +
                        report_value(report, "totalRegions") + " regions total");
  return std::move(sampling::with_instrument_map_modes(*result));
}

void install_x7l_routes() {
  app::bind_json_route_handler("list_x7l_performances_endpoint", [](const Json& payload, http::Request&) {
    return list_x7l_performances_endpoint(X7LLoadRequest::from_json(payload));
  });
  app::bind_json_route_handler("load_x7l_endpoint", [](const Json& payload, http::Request&) {
    return load_x7l_endpoint(X7LLoadRequest::from_json(payload));
  });
  set_project_load_branch("X7L", load_x7l_project);
}

}  // namespace qm::api
