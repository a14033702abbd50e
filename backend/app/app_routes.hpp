#pragma once
// The route table of the API: every route with its method, path, handler
// name, the shape of its request, its kind of answer and, for exports, the
// label of the export pass that wraps it. Handlers are bound by name as their
// subsystems arrive; a route whose handler is not bound yet answers 501
// "Not implemented yet: <METHOD> <path>", after its request has been
// validated.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/value.hpp"

namespace qm::app {

enum class RequestKind {
  None,             // no parameters
  Body,             // a JSON body bound as `model`
  Query,            // query parameters bound as the parameter set `model`
  Path,             // path parameters bound as the parameter set `model`
  QueryAndRawBody,  // query parameters, the raw body left for the handler
  Upload,           // a streamed body with its X-… headers, read by the handler
  WebSocket,
};

enum class Answer { Json, EventStream, File, Audio, WebSocket };

struct RouteRow {
  const char* method;  // GET, POST, DELETE or WS
  const char* path;
  const char* handler;  // handler name
  RequestKind kind;
  const char* model;  // body model or parameter set, nullptr for none
  Answer answer;
  const char* export_label;  // export-pass label, nullptr when not wrapped
  bool http_surface;         // also registered by the HTTP surface itself
  // Rewrites audio: makes new sample files (or new versions of them) from
  // sample files the request names, keeping, moving or naming their
  // sampler data and naming what they could not write; the tests of every
  // rewrite take their rows from the routes marked so. A route that stores
  // bytes as they are (a duplicate, a backup restored over its sample, an
  // upload or a capture kept as sent) makes no sample of its own and is not
  // marked.
  bool rewrites_audio = false;
};

// Every route in registration order (154 HTTP routes and the WebSocket).
const std::vector<RouteRow>& route_table();

// The query and path parameter sets, bound like request models; their
// issues are located under "query" or "path".
const ModelCatalog& route_parameter_catalog();

// A handler gets the bound request (the body model, the query or path
// parameters, or null) and the request itself (uploads and raw bodies read
// from it). The bound request is the request's own, dropped once the
// handler returns: a handler may take apart what it has read of it (a whole
// bank's region records, turned into the writer's own as it goes).
using RouteHandler = std::function<http::Response(Json& payload, http::Request& request)>;
// A handler that answers a JSON object.
using JsonRouteHandler = std::function<Json(const Json& payload, http::Request& request)>;
// One that takes the bound request over: a route whose request holds a
// whole instrument's records works on them in place and frees them as it
// sees fit, where reading them from the route's own record meant a copy.
using OwningJsonRouteHandler = std::function<Json(Json&& payload, http::Request& request)>;

// Binds `handler` to every route naming `handler_name`. ValueError for a name
// that no route uses. A later binding replaces an earlier one.
void bind_route_handler(std::string_view handler_name, RouteHandler handler);
void bind_json_route_handler(std::string_view handler_name, JsonRouteHandler handler);
void bind_owning_json_route_handler(std::string_view handler_name, OwningJsonRouteHandler handler);
// Removes a binding (tests); the routes answer 501 again.
void unbind_route_handler(std::string_view handler_name);
bool route_handler_bound(std::string_view handler_name);
// Records that the handler bound to `handler_name` answers 501 on this
// platform, with `reason`; the API description lists such routes as 501.
// With `still`, only while it answers true: what the route needs may come
// while the backend runs (a folder made later), and the description then
// gives the route's 200 again.
void mark_route_not_available(std::string_view handler_name, std::string reason, std::function<bool()> still = {});
// The reason a route of `handler_name` answers 501: "Not implemented yet"
// for one without a handler, the recorded reason for a platform limit;
// nullopt for a route that serves.
std::optional<std::string> route_not_available_reason(const RouteRow& row);
// Records that in this build the handler bound to `handler_name` can only
// refuse (a development-only route whose reader is not built): the statuses
// it answers, each with its meaning. The API description lists exactly those
// in place of a 200.
void mark_route_refusing(std::string_view handler_name, std::map<int, std::string> answers);
// What `mark_route_refusing` recorded for a row; empty for a route that serves.
std::map<int, std::string> route_refusals(const RouteRow& row);

// The request of one row, bound: the model's record, the parameters, or null.
Json bind_route_request(const RouteRow& row, http::Request& request);
// The same, a body's share of the memory of the bodies in flight handed to
// `held` (see bind_request_body).
Json bind_route_request(const RouteRow& row, http::Request& request, std::unique_ptr<BodyAdmission::Ticket>& held);

// Registers every row of the table on `app` that the application does not
// serve yet (the HTTP surface registers its own few first), and logs the
// routes that have no handler bound, so answer 501, in one "[ROUTES]" line.
void register_route_table(http::App& app);

}  // namespace qm::app
