#include "api/processing/processing_loudness.hpp"

#include <cmath>
#include <exception>
#include <utility>
#include <string_view>
#include <unordered_map>

#include "analysis/loudness.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/storage_paths.hpp"
#include "common/json_text.hpp"
#include "common/ordered_parallel.hpp"
#include "http/http_core.hpp"
#include "http/pieced_answer.hpp"

namespace qm::api {

namespace {

std::optional<std::int64_t> optional_int(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// An HTTP body carries no NaN words: a figure that is not a number is null.
Json finite_figures(Json record) {
  for (auto& [key, value] : record.items())
    if (value.is_number_float() && !std::isfinite(value.get<double>())) value = nullptr;
  return record;
}

// A job's result; `refusal` is set to the refusal the answer notes for it,
// if any.
Json measure(const LoudnessJob& job, std::exception_ptr& refusal) {
  if (job.path.empty()) return Json{{"error", "file not found"}};
  std::string real;
  try {
    real = app::safe_resolve_path(job.path);
  } catch (const http::HttpError& e) {
    // Inside the roots a missing file is simply not found; outside them the
    // refusal tells nothing about what exists there.
    if (e.status() == 404) return Json{{"error", "file not found"}};
    refusal = std::current_exception();
    return Json{{"error", e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump()}};
  }
  try {
    // A named pipe would hold the request until a writer came.
    app::require_openable_file(real);
    const auto as_real = [](const std::optional<std::int64_t>& v) {
      return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    };
    return finite_figures(analysis::analyze_loudness(real, as_real(job.sample_start), as_real(job.sample_end)));
  } catch (const std::exception& e) {
    return Json{{"error", std::string(e.what())}};
  }
}

}  // namespace

AnalyzeLoudnessRequest AnalyzeLoudnessRequest::from_json(const Json& payload) {
  AnalyzeLoudnessRequest r;
  const auto paths = payload.find("paths");
  const auto items = payload.find("items");
  r.jobs.reserve((paths != payload.end() && paths->is_array() ? paths->size() : 0) +
                 (items != payload.end() && items->is_array() ? items->size() : 0));
  if (paths != payload.end() && paths->is_array())
    for (const Json& p : *paths)
      r.jobs.push_back({p.get<std::string>(), p.get<std::string>(), std::nullopt, std::nullopt});
  if (items != payload.end() && items->is_array())
    for (const Json& item : *items)
      r.jobs.push_back({item.at("key").get<std::string>(), item.at("path").get<std::string>(),
                        optional_int(item, "sample_start"), optional_int(item, "sample_end")});
  return r;
}

http::ListedAnswer analyze_loudness_answer(const AnalyzeLoudnessRequest& request) {
  http::RefusalMembers refusals;
  // Each result as its member's text, made as it is measured: a bank's
  // thousands of results as records, and then as one text, were most of
  // what the answer took. A later job under a key replaces the earlier
  // one's result in its place.
  std::vector<std::string> results;
  std::unordered_map<std::string_view, std::size_t> place;
  // The files are measured on helper threads, a few ahead, their results
  // and refusals taken in the jobs' order.
  const unsigned threads = qm::helper_threads(4);
  qm::ordered_parallel(
      request.jobs.size(), threads, 2 * static_cast<std::size_t>(threads),
      [&](std::size_t i) {
        const LoudnessJob& job = request.jobs[i];
        std::exception_ptr refusal;
        const Json record = measure(job, refusal);
        std::string text = to_json_text(Json(job.key), JsonStyle::Http);
        text += ':';
        text += to_json_text(record, JsonStyle::Http);
        return std::make_pair(std::move(text), refusal);
      },
      [&](std::size_t i, std::pair<std::string, std::exception_ptr> made) {
        if (made.second) {
          try {
            std::rethrow_exception(made.second);
          } catch (const std::exception& e) {
            refusals.note(e);
          }
        }
        const auto [at, fresh] = place.try_emplace(request.jobs[i].key, results.size());
        if (fresh) results.push_back(std::move(made.first));
        else results[at->second] = std::move(made.first);
      });
  http::ListedAnswer answer;
  answer.head = refusals.add_to(Json{{"results", Json::object()}});
  answer.lists.push_back({"results", std::move(results)});
  return answer;
}

Json process_analyze_loudness(const AnalyzeLoudnessRequest& request) {
  return analyze_loudness_answer(request).whole();
}

http::Response process_analyze_loudness_answer(AnalyzeLoudnessRequest&& request) {
  http::ListedAnswer answer = analyze_loudness_answer(request);
  request = AnalyzeLoudnessRequest();
  return http::listed_answer_response(std::move(answer));
}

}  // namespace qm::api
