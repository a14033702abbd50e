#include "api/processing/processing_loudness.hpp"

#include <cmath>

#include "analysis/loudness.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/storage_paths.hpp"
#include "http/http_core.hpp"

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

Json measure(const LoudnessJob& job, http::RefusalMembers& refusals) {
  if (job.path.empty()) return Json{{"error", "file not found"}};
  std::string real;
  try {
    real = app::safe_resolve_path(job.path);
  } catch (const http::HttpError& e) {
    // Inside the roots a missing file is simply not found; outside them the
    // refusal tells nothing about what exists there.
    if (e.status() == 404) return Json{{"error", "file not found"}};
    refusals.note(e);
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
  if (const auto it = payload.find("paths"); it != payload.end() && it->is_array())
    for (const Json& p : *it)
      r.jobs.push_back({p.get<std::string>(), p.get<std::string>(), std::nullopt, std::nullopt});
  if (const auto it = payload.find("items"); it != payload.end() && it->is_array())
    for (const Json& item : *it)
      r.jobs.push_back({item.at("key").get<std::string>(), item.at("path").get<std::string>(),
                        optional_int(item, "sample_start"), optional_int(item, "sample_end")});
  return r;
}

Json process_analyze_loudness(const AnalyzeLoudnessRequest& request) {
  Json results = Json::object();
  http::RefusalMembers refusals;
  for (const LoudnessJob& job : request.jobs) results[job.key] = measure(job, refusals);
  return refusals.add_to(Json{{"results", std::move(results)}});
}

}  // namespace qm::api
