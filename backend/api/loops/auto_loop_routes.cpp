/*
 * Searches loops for one sample, for a batch answered at once, or for a batch streamed as
 * server-sent events. A batch is first split by auto_loop_batch_runnable into refused items, whose
 * replies are ready, and runnable ones, which go to the worker pool. Pool results come back by
 * position among the runnable items and are mapped to the batch index kept beside each. For a
 * stream, a detached thread runs the pool and hands replies through a locked queue to the writer,
 * which sends one result per item and then a closing event.
 */
#include "api/loops/auto_loop_routes.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/loop_search_job.hpp"
#include "analysis/loop_search_pool.hpp"
#include "app/app_routes.hpp"
#include "http/http_core.hpp"
#include "app/storage/sample_paths.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"

namespace qm::api {

namespace {

// A detail that is no string is written out as JSON text, so an item's record carries text either
// way.
Json check_failure(const http::HttpError& e) {
  Json r = Json::object();
  r["ok"] = false;
  r["status"] = e.status();
  r["detail"] = e.detail().is_string() ? e.detail().get<std::string>() : to_json_text(e.detail(), JsonStyle::Http);
  return r;
}

Json failure(int status, const std::string& detail) {
  Json r = Json::object();
  r["ok"] = false;
  r["status"] = status;
  r["detail"] = detail;
  return r;
}

// The "id" belongs to the exchange with the pool; clients know an item by its place or its
// "index". A reply that is no object becomes an empty one.
Json without_id(Json reply) {
  if (!reply.is_object()) reply = Json::object();
  reply.erase("id");
  return reply;
}

// A missing or non-string path is passed on as no path at all. Refusals arrive as HttpError, which
// the batch code turns into an item's reply.
std::string resolve(const Json& item) {
  const Json* path = find_key(item, "sample_path");
  if (path == nullptr || !path->is_string()) return app::require_processing_sample_path(std::nullopt);
  return app::require_processing_sample_path(path->get<std::string>());
}

// The name as the client sent it, or empty; it does not throw, so it can be compared with the
// resolved path afterwards.
std::string named_sample(const Json& item) {
  const Json* path = find_key(item, "sample_path");
  return path != nullptr && path->is_string() ? path->get<std::string>() : std::string();
}

// The reply of item `index` names the file its loop was searched in when
// the search found the sample somewhere other than where it was named.
Json naming_sample_used(const AutoLoopBatchPlan& plan, std::size_t index, Json reply) {
  // A refused item has an empty resolved path, so its reply is left unchanged.
  if (index < plan.samples.size() && !plan.samples[index].second.empty())
    app::name_sample_used(reply, plan.samples[index].first, plan.samples[index].second);
  return reply;
}

// The pool replies of every runnable item, or the pool-unavailable record of
// each when the pool cannot be had or its run fails. The items' records are
// handed to the pool, not copied: a batch of many thousand items is nearly
// all of its request.
std::vector<Json> run_on_pool(std::vector<std::pair<std::size_t, Json>>& runnable,
                              std::function<void(std::size_t, const Json&)> on_reply, const std::atomic<bool>* stop) {
  std::vector<Json> payloads;
  payloads.reserve(runnable.size());
  // Only the records are moved out. The indices in runnable stay valid, and callers still need
  // them to place the results.
  for (auto& [index, record] : runnable) payloads.push_back(std::move(record));
  try {
    return analysis::pool().run(payloads, std::move(on_reply), stop);
  } catch (const std::exception& e) {
    // One failure for each runnable item keeps the result count equal to the item count.
    return std::vector<Json>(runnable.size(),
                             failure(500, std::string("Loop search workers unavailable: ") + e.what()));
  }
}

// State one stream shares with its background thread; either may outlive
// the other.
struct StreamState {
  // Guards events only; stop is atomic, so the pool can poll it without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::pair<std::size_t, Json>>> events;  // nullopt: the end
  std::atomic<bool> stop{false};

  void put(std::optional<std::pair<std::size_t, Json>> entry) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(entry));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
};

// Runs on the background thread and ends by queueing nullopt even after an exception, because the
// stream loop waits for that marker to finish.
void run_pool(const std::shared_ptr<StreamState>& state, std::vector<std::pair<std::size_t, Json>>& runnable) {
  try {
    if (!runnable.empty()) {
      std::vector<std::size_t> positions;
      // Maps pool positions to batch indices: of items 0 to 3 with item 1 refused, positions is
      // {0, 2, 3}, so the pool's reply 1 belongs to item 2.
      for (const auto& r : runnable) positions.push_back(r.first);
      auto results = run_on_pool(
          runnable,
          [&state, &positions](std::size_t k, const Json& reply) { state->put(std::make_pair(positions[k], reply)); },
          &state->stop);
      if (state->stop) {
        std::size_t left = 0;
        // A result without an "id" counts as an item the pool did not start.
        for (const auto& r : results) left += r.contains("id") ? 0 : 1;
        log_line("AUTO LOOP",
                 "client left the stream; " + std::to_string(left) + " of " + std::to_string(results.size()) +
                     " item(s) not started",
                 LogStream::Err);
      }
      // Queues the results once more, to cover those the callback did not deliver, such as the
      // pool-unavailable records. The stream drops an index it has already sent.
      for (std::size_t k = 0; k < results.size() && k < positions.size(); ++k)
        state->put(std::make_pair(positions[k], results[k]));
    }
  } catch (const std::exception& e) {
    log_line("AUTO LOOP", std::string("batch stream failed: ") + e.what(), LogStream::Err);
  }
  state->put(std::nullopt);
}

http::Response batch_stream(Json& payload) {
  // Plan and state are shared pointers because the streaming function runs after this call has
  // returned, and the detached thread may run longer still. The payload itself is not captured.
  auto plan = std::make_shared<AutoLoopBatchPlan>(auto_loop_batch_runnable(payload));
  auto state = std::make_shared<StreamState>();
  http::Response response =
      http::Response::streamed("text/event-stream; charset=utf-8", [plan, state](http::StreamWriter& out) {
        // However the stream ends, the pool starts no further item.
        struct StopOnExit {
          StreamState& s;
          // Runs on a normal end, on an early return and when a write throws.
          ~StopOnExit() { s.stop = true; }
        } stop_on_exit{*state};

        const std::size_t count = plan->replies.size();
        std::set<std::size_t> sent;
        for (std::size_t i = 0; i < count; ++i) {
          // A null reply marks an item that still has to run; refusals are sent at once, before
          // the pool starts.
          if (plan->replies[i].is_null()) continue;
          sent.insert(i);
          out.write(auto_loop_result_event(i, plan->replies[i]));
        }
        // The thread takes the items over (the stream reads only the replies).
        std::thread([state, plan] { run_pool(state, plan->runnable); }).detach();

        for (;;) {
          std::optional<std::pair<std::size_t, Json>> entry;
          {
            std::unique_lock lock(state->mu);
            // After 500 ms without an event the loop checks whether the client is still there. The
            // lock is released first, so put() is not held up meanwhile.
            if (!state->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !state->events.empty(); })) {
              lock.unlock();
              if (out.peer_gone()) return;
              continue;
            }
            // The entry is taken out under the lock but written after it is released, so a slow
            // client does not block the thread adding replies.
            entry = std::move(state->events.front());
            state->events.pop_front();
          }
          if (!entry) break;
          // Insertion fails for an index already sent, which drops the repeats from run_pool.
          if (!sent.insert(entry->first).second) continue;
          out.write(auto_loop_result_event(entry->first, naming_sample_used(*plan, entry->first, entry->second)));
        }
        // Items that got no reply are answered with a 500, so each index has its result before the
        // "done" event.
        for (std::size_t i = 0; i < count; ++i)
          if (!sent.count(i)) out.write(auto_loop_result_event(i, failure(500, "No result.")));
        Json done = Json::object();
        done["type"] = "done";
        done["count"] = count;
        out.write("data: " + to_json_text(plan->refusals.add_to(std::move(done)), JsonStyle::Protocol) + "\n\n");
      });
  // Both headers keep events from being held back: no stale copy from a cache, and no buffering in
  // a proxy that honours the second one.
  response.headers.emplace_back("cache-control", "no-cache");
  response.headers.emplace_back("x-accel-buffering", "no");
  return response;
}

}  // namespace

// JSON has no NaN or infinity, so such numbers become null at any depth: [1.5, NaN] turns into
// [1.5, null]. Integers and strings pass unchanged.
Json finite_or_null(Json value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return nullptr;
  } else if (value.is_structured()) {
    for (auto& child : value) child = finite_or_null(std::move(child));
  }
  return value;
}

Json process_auto_loop(const Json& payload) {
  // Copied because the original name in payload is needed after the search to tell whether another
  // file was used.
  Json request = payload;
  const std::string used = resolve(payload);
  request["sample_path"] = used;
  try {
    Json reply = finite_or_null(analysis::run_auto_loop(request));
    app::name_sample_used(reply, named_sample(payload), used);
    return reply;
  } catch (const analysis::AutoLoopError& e) {
    // The search's own errors keep their status and detail; only unexpected exceptions are logged
    // and reported as a failed step.
    throw http::HttpError(e.status_code, e.detail);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log_line("AUTO LOOP", std::string("search failed: ") + e.what(), LogStream::Err);
    throw http::step_failure(e);
  }
}

// Consumes the payload: the record of each runnable item is moved out of it. Replies and samples
// have one slot per item, so a batch index addresses both. A payload without an "items" array
// gives an empty plan.
AutoLoopBatchPlan auto_loop_batch_runnable(Json& payload) {
  AutoLoopBatchPlan plan;
  const auto items = payload.is_object() ? payload.find("items") : payload.end();
  if (items == payload.end() || !items->is_array()) return plan;
  plan.replies.assign(items->size(), nullptr);
  plan.samples.resize(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    Json& item = (*items)[i];
    try {
      std::string path = resolve(item);
      // The name must be read before the item is moved from on the next line.
      plan.samples[i] = {named_sample(item), path};
      Json record = std::move(item);
      record["sample_path"] = std::move(path);
      plan.runnable.emplace_back(i, std::move(record));
    } catch (const http::HttpError& e) {
      // One refused item fills its own slot and the loop goes on, so it does not fail the batch.
      plan.replies[i] = check_failure(e);
      plan.refusals.note(e);
    }
  }
  return plan;
}

Json process_auto_loop_batch(Json&& payload) {
  AutoLoopBatchPlan plan = auto_loop_batch_runnable(payload);
  if (!plan.runnable.empty()) {
    std::vector<Json> results = run_on_pool(plan.runnable, {}, nullptr);
    // Results follow the order of runnable, so result k goes into the reply slot of the index
    // stored there; a result short of the list becomes an empty object.
    for (std::size_t k = 0; k < plan.runnable.size(); ++k)
      plan.replies[plan.runnable[k].first] = naming_sample_used(
          plan, plan.runnable[k].first, without_id(k < results.size() ? std::move(results[k]) : Json::object()));
  }
  Json body = Json::object();
  body["results"] = finite_or_null(Json(std::move(plan.replies)));
  return plan.refusals.add_to(std::move(body));
}

// The blank line ends a server-sent event. Type and index are set after the reply is copied, so
// they win over fields of the same name.
std::string auto_loop_result_event(std::size_t index, const Json& reply) {
  Json event = without_id(reply);
  event["type"] = "result";
  event["index"] = index;
  return "data: " + to_json_text(finite_or_null(std::move(event)), JsonStyle::Protocol) + "\n\n";
}

void install_auto_loop_routes() {
  // A repeated call binds nothing again.
  static std::once_flag once;
  std::call_once(once, [] {
    app::bind_json_route_handler("process_auto_loop",
                                 [](const Json& payload, http::Request&) { return process_auto_loop(payload); });
    // The owning binding lets the handler move a large batch through instead of copying it.
    app::bind_owning_json_route_handler("process_auto_loop_batch", [](Json&& payload, http::Request&) {
      return process_auto_loop_batch(std::move(payload));
    });
    app::bind_route_handler("process_auto_loop_batch_stream",
                            [](Json& payload, http::Request&) { return batch_stream(payload); });
  });
}

}  // namespace qm::api
