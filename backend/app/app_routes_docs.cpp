#include "app/app_routes_docs.hpp"

#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace qm::app {

namespace {

Json schema_of(const FieldType& t) {
  Json s;
  switch (t.kind) {
    case FieldType::Kind::String: s = {{"type", "string"}}; break;
    case FieldType::Kind::Integer: s = {{"type", "integer"}}; break;
    case FieldType::Kind::Number: s = {{"type", "number"}}; break;
    case FieldType::Kind::Boolean: s = {{"type", "boolean"}}; break;
    case FieldType::Kind::Object: s = {{"type", "object"}}; break;
    case FieldType::Kind::Any: s = Json::object(); break;
    case FieldType::Kind::IntOrStr: s = {{"anyOf", Json::array({{{"type", "integer"}}, {{"type", "string"}}})}}; break;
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

}  // namespace

Json api_description() {
  Json paths = Json::object();
  for (const auto& row : route_table()) {
    if (row.kind == RequestKind::WebSocket) continue;
    Json op{{"operationId", row.handler}, {"responses", {{"200", {{"description", "Successful Response"}}}}}};
    // A route that can only answer 501 says so instead of promising a 200.
    if (const std::optional<std::string> reason = route_not_available_reason(row))
      op["responses"] = Json{{"501", {{"description", *reason}}}};
    if (row.kind == RequestKind::Body) {
      op["requestBody"] = {
          {"required", true},
          {"content",
           {{"application/json", {{"schema", {{"$ref", std::string("#/components/schemas/") + row.model}}}}}}}};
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
    paths[row.path][qm::to_lower(row.method)] = std::move(op);
  }
  Json schemas = Json::object();
  const auto& catalog = ModelCatalog::instance();
  for (const auto& name : catalog.names()) schemas[name] = model_schema(catalog.get(name));
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", API_TITLE}, {"version", "0.1.0"}}},
              {"paths", std::move(paths)},
              {"components", {{"schemas", std::move(schemas)}}}};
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
