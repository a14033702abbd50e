#include "app/app_routes_docs.hpp"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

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
    // The request layer refuses integers past what a double holds exactly.
    case FieldType::Kind::Integer:
      s = {{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}};
      break;
    case FieldType::Kind::Number: s = {{"type", "number"}}; break;
    case FieldType::Kind::Boolean: s = {{"type", "boolean"}}; break;
    case FieldType::Kind::Object: s = {{"type", "object"}}; break;
    case FieldType::Kind::Any: s = Json::object(); break;
    case FieldType::Kind::IntOrStr:
      s = {
          {"anyOf", Json::array({{{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}},
                                 {{"type", "string"}}})}};
      break;
    case FieldType::Kind::List: s = {{"type", "array"}, {"items", schema_of(*t.item)}}; break;
    case FieldType::Kind::Map: s = {{"type", "object"}, {"additionalProperties", schema_of(*t.item)}}; break;
    case FieldType::Kind::Model: s = {{"$ref", "#/components/schemas/" + t.model}}; break;
  }
  if (t.bounds) {
    const FieldBounds& b = *t.bounds;
    // An integer's bounds are written as integers.
    const auto bound = [&](double v) {
      return t.kind == FieldType::Kind::Integer ? Json(static_cast<std::int64_t>(v)) : Json(v);
    };
    if (b.minimum) {
      s.erase("minimum");
      s[b.exclusive_minimum ? "exclusiveMinimum" : "minimum"] = bound(*b.minimum);
    }
    if (b.maximum) {
      s.erase("maximum");
      s[b.exclusive_maximum ? "exclusiveMaximum" : "maximum"] = bound(*b.maximum);
    }
    // Words read in any case are shown by the pattern that reads them so,
    // and listed as the words to send.
    if (!b.words.empty()) s[b.any_case ? "x-words" : "enum"] = b.words;
    if (!b.pattern.empty()) s["pattern"] = b.pattern;
    if (t.kind == FieldType::Kind::IntOrStr) {
      Json& text_side = s["anyOf"][1];
      if (b.max_length) text_side["maxLength"] = *b.max_length;
      if (!b.free_text.empty()) text_side["x-free-text"] = b.free_text;
    } else if (b.max_length) {
      s["maxLength"] = *b.max_length;
    }
    if (!b.free_text.empty() && t.kind != FieldType::Kind::IntOrStr) s["x-free-text"] = b.free_text;
    // A text used as it is, whatever its length, has no words either.
    if (t.kind == FieldType::Kind::String && !b.unbounded.empty()) s["x-free-text"] = b.unbounded;
    if (b.max_items) s["maxItems"] = *b.max_items;
    if (!b.unbounded.empty()) s["x-unbounded"] = b.unbounded;
  }
  if (t.optional) s = Json{{"anyOf", Json::array({s, {{"type", "null"}}})}};
  return s;
}

Json model_schema(const ModelSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : spec.fields()) {
    Json p = schema_of(f.type);
    // A value such a field cannot use counts as absent: the request goes on
    // without it, where any other field's is refused.
    if (f.hook != FieldHook::None) p["x-unusable-is-absent"] = true;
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

// The answers every route shares: the token gate's 401; a 422 of either
// shape (the request model's list of issues, or a handler's one text); any
// other refusal's 4xx and a failure's or a missing service's 5xx (503 with no
// desktop or while every request slot is taken, 507 with a full disk), each
// with `detail` saying why.
void add_error_answers(Json& responses) {
  responses["401"] = {{"description", "Missing or wrong bearer token"}, {"content", json_content("HTTPError")}};
  if (!responses.contains("422"))
    responses["422"] = {{"description", "The request does not match its model (a list of issues), or a value in it "
                                        "cannot be used (one text)"},
                        {"content",
                         {{"application/json",
                           {{"schema",
                             {{"anyOf", Json::array({{{"$ref", "#/components/schemas/HTTPValidationError"}},
                                                     {{"$ref", "#/components/schemas/HTTPError"}}})}}}}}}}};
  responses["4XX"] = {{"description", "The request was refused; `detail` says why"},
                      {"content", json_content("HTTPError")}};
  responses["5XX"] = {{"description",
                       "A failure inside the backend (500), a route this build does not have (501), a service that "
                       "is missing or busy (503) or a full disk (507); `detail` says which"},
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

// The exports whose summary names its files under names of their own; the
// other exports answer the file they wrote as `path` (ExportResult).
constexpr std::pair<std::string_view, const char*> EXPORT_ANSWERS[] = {
    {"/api/project/export", "ProjectExportResult"},
    {"/api/project/export-wave", "WaveExportResult"},
    {"/api/project/export-txprog", "TxprogExportResult"},
    {"/api/project/export-nsmpproj", "NsmpprojExportResult"},
    {"/api/project/export-sfz-drumkit", "SfzDrumKitExportResult"},
    {"/api/project/export-txperf-drumkit", "TxperfDrumKitExportResult"},
};

// The settings and lists a client reads before its first request, by the
// handler that answers them.
constexpr std::pair<std::string_view, const char*> SETTINGS_ANSWERS[] = {
    {"dev_features", "DevFeatures"},
    {"fx_get_rack", "FxRack"},
    {"list_plugins", "PluginCatalogue"},
    {"get_plugin_paths", "PluginSearchPaths"},
    {"save_plugin_paths", "PluginSearchPaths"},
    {"get_default_output_dir", "DefaultOutputFolders"},
};

// The answer a client reads most, by route: the export progress it polls,
// the plug-in status, an instrument loaded from a file and the summary of an
// export. Other JSON answers are described as objects.
std::string json_answer_schema(const RouteRow& row) {
  const std::string_view path = row.path;
  if (path == "/api/export/progress") return "ExportProgress";
  if (path == "/api/plugins/status") return "PluginStatus";
  for (const auto& [export_path, schema] : EXPORT_ANSWERS)
    if (path == export_path) return schema;
  for (const auto& [handler, schema] : SETTINGS_ANSWERS)
    if (std::string_view(row.handler) == handler) return schema;
  if (row.export_label != nullptr) return "ExportResult";
  if (row.method == std::string_view("POST") && path != "/api/project/load-package" &&
      (path.ends_with("/load") || path.ends_with("/load-upload") || path.ends_with("/load-kmp")))
    return "LoadedInstrument";
  return "";
}

Json success_answer(const RouteRow& row) {
  Json ok{{"description", "Successful Response"}};
  const Json binary{{"schema", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}};
  switch (row.answer) {
    case Answer::Json: {
      const std::string schema = json_answer_schema(row);
      ok["content"] = schema.empty() ? Json{{"application/json", {{"schema", {{"type", "object"}}}}}}
                                     : json_content(schema);
      break;
    }
    case Answer::EventStream:
      ok["content"] = {{"text/event-stream",
                        {{"schema",
                          {{"type", "string"},
                           {"description", "Server-Sent Events, one JSON object each (a SamplingEvent on the sampling "
                                           "routes)"}}}}}};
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

// A file a GET answers is served by byte ranges too: a Range header the
// file holds gets 206 with those bytes (several ranges as
// multipart/byteranges), one it does not 416 in plain text.
void add_range_answers(Json& responses) {
  Json partial = responses["200"];
  partial["description"] = "The byte range a Range header asked for (Content-Range says which)";
  partial["content"]["multipart/byteranges"] = {{"schema", {{"type", "string"}}}};
  partial["headers"]["Content-Range"] = {{"schema", {{"type", "string"}}}};
  responses["206"] = std::move(partial);
  responses["416"] = {{"description", "A Range the file does not hold; Content-Range names the file's size"},
                      {"headers", {{"Content-Range", {{"schema", {{"type", "string"}}}}}}},
                      {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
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
                                                                      {"minimum", -JSON_SAFE_INTEGER},
                                                                      {"maximum", JSON_SAFE_INTEGER}}})}};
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

// The answers of the routes a client reads most. Only what every answer of
// the kind holds is required; the other properties are typed where they
// appear.
Json answer_schemas() {
  const Json text{{"type", "string"}};
  const Json flag{{"type", "boolean"}};
  // Every integer of the document is bounded by what a JSON number holds
  // exactly.
  const Json integer{{"type", "integer"}, {"minimum", -JSON_SAFE_INTEGER}, {"maximum", JSON_SAFE_INTEGER}};
  const Json list{{"type", "array"}};
  const Json objects{{"type", "array"}, {"items", {{"type", "object"}}}};
  Json schemas = Json::object();
  schemas["ExportProgress"] = object_schema(
      "ExportProgress",
      Json{{"active", flag},
           {"format", text},
           {"current", integer},
           {"total", integer},
           {"percent", integer},
           {"label", text},
           {"elapsed_seconds", {{"type", "number"}}},
           {"cancel_requested", flag},
           {"warnings", {{"type", "array"}, {"items", text}}},
           {"refused", flag},
           {"status", integer},
           {"error", text}},
      Json::array({"active", "format", "current", "total", "percent", "label", "elapsed_seconds", "cancel_requested"}));
  schemas["PluginStatus"] = object_schema("PluginStatus",
                                          Json{{"state", text},
                                               {"path", {{"type", {"string", "null"}}}},
                                               {"error", {{"type", {"string", "null"}}}},
                                               {"meter", {{"type", "object"}}},
                                               {"engine", {{"type", "object"}}},
                                               {"python_host_available", flag}},
                                          Json::array({"state", "meter", "engine"}));
  schemas["LoadedInstrument"] = object_schema("LoadedInstrument",
                                              Json{{"success", flag},
                                                   {"format", text},
                                                   {"project_name", {{"type", {"string", "null"}}}},
                                                   {"regions", objects},
                                                   {"layers", list},
                                                   {"instruments", list}},
                                              Json::array({"regions"}));
  // The export summaries: the file or folder each names is required, as
  // the route answers it; a drum kit checked without being written
  // (`status` "ok" or "invalid") names none. A sampler export that
  // copied no samples (EXS24 without `copy_samples`, a Kontakt instrument
  // whose samples stay where they are) answers its samples folder as null.
  const Json text_or_null{{"type", {"string", "null"}}};
  schemas["ExportResult"] = object_schema("ExportResult",
                                          Json{{"path", text},
                                               {"success", flag},
                                               {"samples_dir", text_or_null},
                                               {"regions_exported", integer},
                                               {"regions_skipped", integer},
                                               {"size_bytes", integer},
                                               {"hardware_verified", flag},
                                               {"report", {{"type", "object"}}},
                                               {"warnings", list}},
                                          Json::array({"path"}));
  schemas["ProjectExportResult"] = object_schema(
      "ProjectExportResult",
      Json{{"status", text}, {"message", text}, {"sfz_path", text}, {"sf2_path", text}, {"warnings", list}},
      Json::array({"status", "message"}));
  schemas["WaveExportResult"] = object_schema("WaveExportResult",
                                              Json{{"status", text},
                                                   {"cancelled", flag},
                                                   {"output_dir", text},
                                                   {"wav_dir", text},
                                                   {"manifest_path", text},
                                                   {"file_count", integer},
                                                   {"warnings", list}},
                                              Json::array({"status", "output_dir", "wav_dir", "file_count"}));
  schemas["TxprogExportResult"] =
      object_schema("TxprogExportResult",
                    Json{{"status", text},
                         {"output_dir", text},
                         {"txprog_path", text},
                         {"samples_dir", text},
                         {"region_count", integer},
                         {"skipped_release_count", integer},
                         {"round_robin_dropped_count", integer},
                         {"dither", list},
                         {"warnings", list}},
                    Json::array({"status", "output_dir", "txprog_path", "samples_dir", "region_count"}));
  schemas["NsmpprojExportResult"] = object_schema("NsmpprojExportResult",
                                                  Json{{"project_path", text},
                                                       {"output_directory", text},
                                                       {"format", text},
                                                       {"zones_written", integer},
                                                       {"samples_written", integer},
                                                       {"warnings", list}},
                                                  Json::array({"project_path"}));
  schemas["SfzDrumKitExportResult"] = object_schema("SfzDrumKitExportResult",
                                                    Json{{"status", text},
                                                         {"bundle_dir", text},
                                                         {"sfz_path", text},
                                                         // null when no manifest was asked for
                                                         {"manifest_path", text_or_null},
                                                         {"region_count", integer},
                                                         {"sample_count", integer},
                                                         {"errors", list},
                                                         {"warnings", list}},
                                                    Json::array({"status"}));
  schemas["TxperfDrumKitExportResult"] = object_schema("TxperfDrumKitExportResult",
                                                       Json{{"status", text},
                                                            {"bundle_dir", text},
                                                            {"txperf_path", text},
                                                            {"txprog_path", text},
                                                            {"manifest_path", {{"type", {"string", "null"}}}},
                                                            {"matrix_paths", list},
                                                            {"key_count", integer},
                                                            {"errors", list},
                                                            {"warnings", list}},
                                                       Json::array({"status"}));
  const Json texts{{"type", "array"}, {"items", text}};
  schemas["DevFeatures"] = object_schema("DevFeatures",
                                         Json{{"exzImport", flag}, {"nsmp3Import", flag}, {"corvane", flag}},
                                         Json::array({"exzImport", "nsmp3Import", "corvane"}));
  schemas["FxRack"] = object_schema("FxRack",
                                    Json{{"enabled", flag},
                                         {"bypass_all", flag},
                                         {"tail_ms", {{"type", "number"}}},
                                         {"export_with_fx", flag},
                                         {"output_gain_db", {{"type", "number"}}},
                                         {"input_gain_db", {{"type", "number"}}},
                                         {"slots", objects}},
                                    Json::array({"enabled", "bypass_all", "slots"}));
  schemas["PluginCatalogue"] = object_schema("PluginCatalogue", Json{{"plugins", objects}}, Json::array({"plugins"}));
  schemas["PluginSearchPaths"] =
      object_schema("PluginSearchPaths", Json{{"status", text}, {"paths", texts}}, Json::array({"paths"}));
  schemas["DefaultOutputFolders"] =
      object_schema("DefaultOutputFolders",
                    Json{{"output_dir", text},
                         {"projects_dir", text},
                         {"output_files_dir", text},
                         {"drum_presets_dir", text},
                         {"legacy_output_dir", text}},
                    Json::array({"output_dir", "projects_dir", "output_files_dir", "drum_presets_dir"}));
  schemas["SamplingEvent"] = object_schema(
      "SamplingEvent",
      Json{{"type",
            {{"type", "string"}, {"description", "\"progress\", \"log\", \"complete\" or \"error\", among others"}}},
           {"current", integer},
           {"total", integer},
           {"message", Json::object()},
           {"error", text},
           {"regions", objects}},
      Json::array({"type"}));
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
      if (std::string_view(row.method) == "GET" && (row.answer == Answer::Audio || row.answer == Answer::File))
        add_range_answers(responses);
    }
    add_error_answers(responses);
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
  const Json answers = answer_schemas();
  for (auto it = answers.begin(); it != answers.end(); ++it) schemas[it.key()] = it.value();
  const auto& catalog = ModelCatalog::instance();
  for (const auto& name : catalog.names()) schemas[name] = model_schema(catalog.get(name));
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", API_TITLE}, {"version", "0.1.0"}}},
              // Every route answers 401 without the token the backend was
              // started with; this document and its pages alone need none.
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
