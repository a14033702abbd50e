#include "api/processing/trim_routes.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "api/processing/trim.hpp"
#include "app/app_routes.hpp"
#include "app/app_state.hpp"
#include "common/background_release.hpp"
#include "http/http_core.hpp"
#include "http/pieced_answer.hpp"
#include "common/json_text.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// The same file under any spelling; the text itself when it cannot be
// resolved (the trim then reports why).
std::string canonical_path(const std::string& text) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(text, ec);
  if (ec) return text;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? text : canonical.string();
}

std::string group_key(const BatchTrimRequest& request, const BatchTrimItem& item) {
  Json key = Json::array({canonical_path(item.sample_path)});
  if (request.cut_from_start_point) {
    key.push_back(or_null(item.start_point));
    key.push_back(or_null(item.start_point_ratio));
    key.push_back(or_null(item.end_point));
    key.push_back(or_null(item.end_point_ratio));
  }
  // Null and 0 stay apart, and 1 apart from 1.0, as the tuple compared them.
  return to_json_text(key, JsonStyle::Canonical);
}

struct Group {
  std::int64_t index = 0;
  std::vector<std::size_t> members;
};

TrimRequest trim_of(const BatchTrimRequest& request, const BatchTrimItem& lead) {
  TrimRequest t;
  static_cast<TrimOptions&>(t) = request;
  static_cast<TrimPoints&>(t) = lead;
  t.sample_path = lead.sample_path;
  t.copy_on_write = true;
  t.output_suffix = request.output_suffix;
  return t;
}

Json entry(std::size_t index, const BatchTrimItem& item, std::int64_t group_index, std::size_t lead,
           const std::string& status, const Json& outcome, const Json& detail) {
  Json e{{"index", index},
         {"region_id", or_null(item.region_id)},
         {"status", status},
         {"source_path", item.sample_path},
         {"processed_path", outcome.is_object() ? outcome.value("processed_path", Json()) : Json()},
         {"group_index", group_index},
         {"shares_output_with_index", lead},
         {"is_group_lead", index == lead},
         {"detail", detail}};
  if (outcome.is_object())
    for (const char* key : {"trimmed_samples", "trimmed_head", "cut_start_applied", "cut_start_samples",
                            "cut_end_samples", "new_length", "sample_rate", "channels"})
      if (const auto it = outcome.find(key); it != outcome.end()) e[key] = *it;
  // What the trim of the group named of the file it wrote (full-scale DC,
  // a loop or cue points it could not keep) goes with each of its items:
  // the batch says it as the trim alone says it.
  if (outcome.is_object())
    if (const auto it = outcome.find("warnings"); it != outcome.end() && it->is_array() && !it->empty())
      e["warnings"] = *it;
  return e;
}

std::string detail_text(const Json& detail) {
  return detail.is_string() ? detail.get<std::string>() : to_json_text(detail, JsonStyle::Http);
}

// Registers the job's run for as long as it lives, so the mark that stops it
// survives the bound of the cancel set; forgets the job and its mark however
// the batch ends.
class RunningJob {
 public:
  explicit RunningJob(const std::optional<std::string>& job_id)
      : id_(job_id && !job_id->empty() ? *job_id : std::string()) {
    if (!id_.empty()) app::batch_trim_cancels().job_started(id_);
  }
  ~RunningJob() {
    if (!id_.empty()) app::batch_trim_cancels().job_finished(id_);
  }
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
  bool cancelled() const { return !id_.empty() && app::batch_trim_cancels().is_cancelled(id_); }

 private:
  std::string id_;
};

}  // namespace

BatchTrimRequest BatchTrimRequest::from_json(const Json& payload) {
  BatchTrimRequest r;
  const auto opt_text = [](const Json& record, const char* key) -> std::optional<std::string> {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  const Json& items = payload.at("items");
  r.items.reserve(items.size());
  for (const Json& raw : items) {
    BatchTrimItem item;
    item.sample_path = raw.at("sample_path").get<std::string>();
    item.region_id = opt_text(raw, "region_id");
    item.TrimPoints::read(raw);
    r.items.push_back(std::move(item));
  }
  r.job_id = opt_text(payload, "job_id");
  r.output_suffix = opt_text(payload, "output_suffix");
  r.TrimOptions::read(payload);
  return r;
}

namespace {

// How an item's status counts in the batch's totals.
void count_status(const std::string& status, std::int64_t& trimmed, std::int64_t& unchanged, std::int64_t& failed,
                  std::int64_t& never_started) {
  if (status == "success") ++trimmed;
  else if (status == "noop" || status == "all_silence") ++unchanged;
  else if (status == "error") ++failed;
  else if (status == "cancelled") ++never_started;
}

// What a trimmed group's items answer, whichever of them.
struct GroupResult {
  std::int64_t index = 0;
  std::size_t lead = 0;
  std::string status;
  Json outcome;
  Json detail;
};

// The batch's answer: its outputs as the text of each, and its results
// made as they are written from the group each item shares, whose parts
// are written once before the answer starts (an item's own are texts of
// the request): a batch of tens of thousands of regions answered as
// records, and then as one text, took many times its request.
http::ListedAnswer trim_batch_answer(std::shared_ptr<const BatchTrimRequest> held) {
  const BatchTrimRequest& request = *held;
  if (request.items.empty()) throw http::HttpError(400, "No regions supplied.");
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const auto [it, fresh] = by_key.emplace(group_key(request, request.items[i]), groups.size());
    if (fresh) groups.push_back({static_cast<std::int64_t>(groups.size()), {}});
    groups[it->second].members.push_back(i);
  }

  // Each item's group among `results`; none for an item never started.
  constexpr std::size_t NOT_STARTED = static_cast<std::size_t>(-1);
  auto result_of = std::make_shared<std::vector<std::size_t>>(request.items.size(), NOT_STARTED);
  auto results = std::make_shared<std::vector<GroupResult>>();
  std::vector<std::string> outputs;
  std::int64_t trimmed = 0, unchanged = 0, failed = 0, never_started = 0;
  http::RefusalMembers refusals;
  bool cancelled = false;
  {
    const RunningJob job(request.job_id);
    for (const Group& group : groups) {
      if (job.cancelled()) {
        cancelled = true;
        break;
      }
      const BatchTrimItem& lead = request.items[group.members.front()];
      Json outcome;
      std::string status;
      Json detail;
      try {
        outcome = run_smart_trim(trim_of(request, lead));
        const Json s = outcome.value("status", Json());
        status = s.is_string() ? s.get<std::string>() : std::string();
        if (status.empty()) status = "error";
      } catch (const http::HttpError& e) {
        outcome = nullptr;
        status = "error";
        detail = detail_text(e.detail());
        refusals.note(e);
      } catch (const std::exception& e) {
        outcome = nullptr;
        status = "error";
        detail = std::string(e.what());
      }
      if (status == "success") {
        const Json path = outcome.value("processed_path", Json());
        if (path.is_string() && !path.get<std::string>().empty()) {
          Json region_ids = Json::array();
          for (std::size_t m : group.members) region_ids.push_back(or_null(request.items[m].region_id));
          outputs.push_back(to_json_text(Json{{"group_index", group.index},
                                              {"source_path", lead.sample_path},
                                              {"processed_path", path},
                                              {"indices", group.members},
                                              {"region_ids", std::move(region_ids)}},
                                         JsonStyle::Http));
        }
      }
      // Written once here: what fails to be a text fails the batch now, as
      // the whole answer written at once did, not once the answer has begun.
      const std::size_t first = group.members.front();
      (void)to_json_text(entry(first, request.items[first], group.index, first, status, outcome, detail),
                         JsonStyle::Http);
      for (std::size_t m : group.members) {
        (*result_of)[m] = results->size();
        count_status(status, trimmed, unchanged, failed, never_started);
      }
      results->push_back({group.index, first, std::move(status), std::move(outcome), std::move(detail)});
    }
  }
  for (std::size_t r : *result_of)
    if (r == NOT_STARTED) count_status("cancelled", trimmed, unchanged, failed, never_started);

  http::ListedAnswer answer;
  answer.head = refusals.add_to(Json{{"status", cancelled ? "cancelled" : "completed"},
                                     {"job_id", or_null(request.job_id)},
                                     {"requested", static_cast<std::int64_t>(request.items.size())},
                                     {"sources", static_cast<std::int64_t>(groups.size())},
                                     {"trimmed", trimmed},
                                     {"unchanged", unchanged},
                                     {"failed", failed},
                                     {"cancelled", never_started},
                                     {"outputs", Json::array()},
                                     {"results", Json::array()}});
  answer.lists.push_back({"outputs", std::move(outputs)});
  http::ListedAnswer::List listed("results");
  listed.made = request.items.size();
  listed.make = [held, result_of, results](std::size_t i) {
    const BatchTrimItem& item = held->items[i];
    const std::size_t r = (*result_of)[i];
    if (r == NOT_STARTED) return to_json_text(entry(i, item, -1, i, "cancelled", Json(), Json()), JsonStyle::Http);
    const GroupResult& g = (*results)[r];
    return to_json_text(entry(i, item, g.index, g.lead, g.status, g.outcome, g.detail), JsonStyle::Http);
  };
  answer.lists.push_back(std::move(listed));
  return answer;
}

}  // namespace

Json process_trim_batch(const BatchTrimRequest& request) {
  return trim_batch_answer(std::make_shared<const BatchTrimRequest>(request)).whole();
}

http::Response process_trim_batch_answer(BatchTrimRequest&& request) {
  return http::listed_answer_response(trim_batch_answer(std::make_shared<const BatchTrimRequest>(std::move(request))));
}

Json cancel_trim_batch(const std::string& job_id) {
  app::batch_trim_cancels().request_cancel(job_id);
  return Json{{"ok", true}, {"job_id", job_id}};
}

void install_trim_routes() {
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("process_trim", [](const Json& payload, http::Request&) {
      return run_smart_trim(TrimRequest::from_json(payload));
    });
    app::bind_route_handler("process_trim_batch", [](Json& payload, http::Request&) {
      // Copied out of the records read, which are then let go whole, their
      // pages given back, before the samples are trimmed: texts taken from
      // them would keep those pages held.
      BatchTrimRequest request = BatchTrimRequest::from_json(payload);
      qm::release_in_background(std::move(payload));
      return process_trim_batch_answer(std::move(request));
    });
    app::bind_json_route_handler("cancel_trim_batch", [](const Json& payload, http::Request&) {
      return cancel_trim_batch(payload.at("job_id").get<std::string>());
    });
  });
}

}  // namespace qm::api
