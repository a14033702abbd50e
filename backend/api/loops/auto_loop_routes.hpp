#pragma once
// The auto-loop routes: one loop search inside the request, or a batch of
// searches on the loop search pool, answered whole or as an event stream.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "http/http_core.hpp"

namespace qm::api {

// The single search: the sample resolved through the storage services, the
// job run on the calling thread. HttpError with the job's status and detail,
// or 500 and the message for any other failure.
Json process_auto_loop(const Json& payload);

// The item check of both batch routes: one slot per item (null for an item
// that can be searched, else {"ok": false, "status", "detail"}), and the
// searchable items as (item index, request record with the resolved path).
// The members of the items' refusals (a hint) go once into the whole
// answer: the JSON reply, or the stream's "done" event.
struct AutoLoopBatchPlan {
  std::vector<Json> replies;
  std::vector<std::pair<std::size_t, Json>> runnable;
  http::RefusalMembers refusals;
  // Each item's sample as named and the file the search found for it (both
  // empty for an item refused before it ran): a reply names the file it
  // used when that is another.
  std::vector<std::pair<std::string, std::string>> samples;
};
// The items are moved out of `payload` into the plan.
AutoLoopBatchPlan auto_loop_batch_runnable(Json& payload);

// {"results": [...]}: one reply per item, in item order, without "id".
Json process_auto_loop_batch(Json&& payload);

// "data: <reply without id, then type and index>\n\n".
std::string auto_loop_result_event(std::size_t index, const Json& reply);

// A copy in which every NaN or infinity is null: HTTP bodies and events
// never carry the non-finite words, which browsers' parsers refuse.
Json finite_or_null(Json value);

// Binds the three handlers to their rows of the route table.
void install_auto_loop_routes();

}  // namespace qm::api
