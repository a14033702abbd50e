#include "app/app_routes_docs.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

constexpr std::int64_t MAX_SAFE_INTEGER = (std::int64_t{1} << 53) - 1;

Json schema_of(const FieldType& t) {
  Json s;
  switch (t.kind) {
    case FieldType::Kind::String: s = {{"type", "string"}}; break;
    // The request layer refuses integers past what a double holds exactly.
    case FieldType::Kind::Integer:
      s = {{"type", "integer"}, {"minimum", -MAX_SAFE_INTEGER}, {"maximum", MAX_SAFE_INTEGER}};
      break;
    case FieldType::Kind::Number: s = {{"type", "number"}}; break;
    case FieldType::Kind::Boolean: s = {{"type", "boolean"}}; break;
    case FieldType::Kind::Object: s = {{"type", "object"}}; break;
    case FieldType::Kind::Any: s = Json::object(); break;
    case FieldType::Kind::IntOrStr:
      s = {{"anyOf", Json::array({{{"type", "integer"}, {"minimum", -MAX_SAFE_INTEGER}, {"maximum", MAX_SAFE_INTEGER}},
                                  {{"type", "string"}}})}};
      break;
    case FieldType::Kind::List: s = {{"type", "array"}, {"items", schema_of(*t.item)}}; break;
    case FieldType::Kind::Map: s = {{"type", "object"}, {"additionalProperties", schema_of(*t.item)}}; break;
    case FieldType::Kind::Model: s = {{"$ref", "#/components/schemas/" + t.model}}; break;
  }
  if (t.optional) s = Json{{"anyOf", Json::array({s, {{"type", "null"}}})}};
  return s;
}

Json model_schema(const ModelSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : spec.fields()) {
    Json p = schema_of(f.type);
    if (f.default_value) {
      p["default"] = *f.default_value;
    } else {
      required.push_back(f.name);
    }
    properties[f.name] = std::move(p);
  }
  Json s{{"title", spec.name()}, {"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

const char* DOCS_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Brannock Backend API</title></head>
<body><h1>Brannock Backend API</h1><p>The machine-readable description is at <a href="/openapi.json">/openapi.json</a>.</p>
<ul id="routes"></ul>
<script>
fetch('/openapi.json').then(r => r.json()).then(api => {
  const list = document.getElementById('routes');
  for (const [path, ops] of Object.entries(api.paths)) for (const m of Object.keys(ops)) {
    const li = document.createElement('li'); li.textContent = m.toUpperCase() + ' ' + path; list.appendChild(li);
  }
});
</script></body></html>
)";

Json json_content(const std::string& schema) {
  return Json{{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + schema}}}}}};
}

// The answers every route shares: the token gate's 401, the request model's
// 422 (a list of issues), a refusal's 4xx and a failure's 500 (one text).
void add_error_answers(Json& responses, const RouteRow& row) {
  responses["401"] = {{"description", "Missing or wrong bearer token"}, {"content", json_content("HTTPError")}};
  if (row.model != nullptr && !responses.contains("422"))
    responses["422"] = {{"description", "Validation Error: the request does not match its model"},
                        {"content", json_content("HTTPValidationError")}};
  if (!responses.contains("200")) return;  // a refusing route lists exactly what it answers
  responses["4XX"] = {{"description", "The request was refused; `detail` says why"},
                      {"content", json_content("HTTPError")}};
  responses["500"] = {{"description", "A failure inside the backend; `detail` says what failed"},
                      {"content", json_content("HTTPError")}};
}

Json audio_headers(bool rendered) {
  Json headers = Json::object();
  for (const char* name : {"X-Audio-Channels", "X-Audio-Sample-Rate", "X-Audio-Frame-Count"})
    headers[name] = {{"schema", {{"type", "integer"}}}};
  if (rendered) {
    headers["X-Audio-Converted"] = {{"description", "\"1\" when a copy in a playable format is served"},
                                    {"schema", {{"type", "string"}, {"enum", Json::array({"0", "1"})}}}};
    headers["X-Audio-Rendered-Path"] = {{"description", "The rendered preview kept in the render cache"},
                                        {"schema", {{"type", "string"}}}};
  }
  return headers;
}

Json success_answer(const RouteRow& row) {
  Json ok{{"description", "Successful Response"}};
  const Json binary{{"schema", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}};
  switch (row.answer) {
    case Answer::Json: ok["content"] = {{"application/json", {{"schema", {{"type", "object"}}}}}}; break;
    case Answer::EventStream:
      ok["content"] = {
          {"text/event-stream",
           {{"schema", {{"type", "string"}, {"description", "Server-Sent Events, one JSON object each"}}}}}};
      break;
    case Answer::File:
      ok["content"] = {{"audio/soundfont", binary}};
      ok["headers"] = {{"X-Export-Warnings",
                        {{"description", "What the file could not hold, as JSON"}, {"schema", {{"type", "string"}}}}}};
      break;
    case Answer::Audio: {
      const bool any_format = std::string_view(row.path) == "/api/audio";
      Json content = Json::object();
      for (const char* type : {"audio/wav", "audio/flac", "audio/ogg", "audio/aiff", "audio/mp4", "audio/mpeg"}) {
        content[type] = binary;
        if (!any_format) break;
      }
      ok["content"] = std::move(content);
      ok["headers"] = audio_headers(any_format);
      break;
    }
    case Answer::WebSocket: break;
  }
  return ok;
}

// The streamed bodies: an instrument file with its X-... headers, or raw
// sample bytes.
void add_raw_body(Json& op, const RouteRow& row) {
  op["requestBody"] = {{"required", true},
                       {"content",
                        {{"application/octet-stream",
                          {{"schema", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}}}}}};
  if (row.kind != RequestKind::Upload) return;
  const std::string_view path = row.path;
  std::vector<std::pair<const char*, const char*>> headers = {{"X-Filename", "the file's name, percent-encoded"}};
  if (path.find("/nsmp3/") != std::string_view::npos || path.find("/roland/") != std::string_view::npos) {
    headers.emplace_back("X-Session-Id", "the session whose workspace takes the samples");
    headers.emplace_back("X-Output-Dir", "the folder the samples go to, percent-encoded");
  }
  if (path.find("/roland/") != std::string_view::npos) headers.emplace_back("X-Tone-Index", "the tone to read");
  Json params = op.value("parameters", Json::array());
  for (const auto& [name, text] : headers)
    params.push_back({{"name", name},
                      {"in", "header"},
                      {"required", false},
                      {"description", text},
                      {"schema", {{"type", "string"}}}});
  op["parameters"] = std::move(params);
}

Json object_schema(const char* title, Json properties, Json required) {
  return Json{
      {"title", title}, {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Json error_schemas() {
  Json schemas = Json::object();
  schemas["HTTPError"] = object_schema("HTTPError", Json{{"detail", Json::object()}}, Json::array({"detail"}));
  Json loc_item{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"},
                                                                      {"minimum", -MAX_SAFE_INTEGER},
                                                                      {"maximum", MAX_SAFE_INTEGER}}})}};
  Json issue_properties = Json::object();
  issue_properties["loc"] = Json{{"type", "array"}, {"items", std::move(loc_item)}};
  issue_properties["msg"] = Json{{"type", "string"}};
  issue_properties["type"] = Json{{"type", "string"}};
  schemas["ValidationError"] =
      object_schema("ValidationError", std::move(issue_properties), Json::array({"loc", "msg", "type"}));
  Json detail{{"type", "array"}, {"items", Json{{"$ref", "#/components/schemas/ValidationError"}}}};
  schemas["HTTPValidationError"] =
      object_schema("HTTPValidationError", Json{{"detail", std::move(detail)}}, Json::array({"detail"}));
  return schemas;
}

}  // namespace

Json api_description() {
  Json paths = Json::object();
  for (const auto& row : route_table()) {
    if (row.kind == RequestKind::WebSocket) continue;
    Json responses = Json::object();
    const std::map<int, std::string> refusals = route_refusals(row);
    if (const std::optional<std::string> reason = route_not_available_reason(row)) {
      // A route that can only answer 501 says so instead of promising a 200.
      responses["501"] = {{"description", *reason}, {"content", json_content("HTTPError")}};
    } else if (!refusals.empty()) {
      for (const auto& [status, text] : refusals)
        responses[std::to_string(status)] = {{"description", text}, {"content", json_content("HTTPError")}};
    } else {
      responses["200"] = success_answer(row);
    }
    add_error_answers(responses, row);
    Json op{{"operationId", row.handler}, {"responses", std::move(responses)}};
    if (row.kind == RequestKind::Body) {
      op["requestBody"] = {{"required", true}, {"content", json_content(row.model)}};
    }
    if (row.kind == RequestKind::Query || row.kind == RequestKind::QueryAndRawBody || row.kind == RequestKind::Path) {
      Json params = Json::array();
      const char* where = row.kind == RequestKind::Path ? "path" : "query";
      for (const auto& f : route_parameter_catalog().get(row.model).fields()) {
        Json p{{"name", f.name}, {"in", where}, {"required", f.required()}, {"schema", schema_of(f.type)}};
        if (f.default_value) p["schema"]["default"] = *f.default_value;
        params.push_back(std::move(p));
      }
      op["parameters"] = std::move(params);
    }
    if (row.kind == RequestKind::Upload || row.kind == RequestKind::QueryAndRawBody) add_raw_body(op, row);
    paths[row.path][qm::to_lower(row.method)] = std::move(op);
  }
  Json schemas = error_schemas();
  const auto& catalog = ModelCatalog::instance();
  for (const auto& name : catalog.names()) schemas[name] = model_schema(catalog.get(name));
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", API_TITLE}, {"version", "0.1.0"}}},
              // Every route, this document included, answers 401 without the
              // token the backend was started with.
              {"security", Json::array({{{"bearerAuth", Json::array()}}})},
              {"paths", std::move(paths)},
              {"components",
               {{"schemas", std::move(schemas)},
                {"securitySchemes", {{"bearerAuth", {{"type", "http"}, {"scheme", "bearer"}}}}}}}};
}

void register_api_docs(http::App& app) {
  app.add_route(
      "GET", "/openapi.json", [](http::Request&) { return http::Response::json(api_description()); },
      http::RouteOptions{"openapi"});
  for (const char* page : {"/docs", "/redoc"}) {
    app.add_route(
        "GET", page, [](http::Request&) { return http::Response::bytes(DOCS_PAGE, "text/html; charset=utf-8"); },
        http::RouteOptions{"docs"});
  }
}

}  // namespace qm::app
