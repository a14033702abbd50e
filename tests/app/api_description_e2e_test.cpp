// The API description as a front-end generates its client from it: a
// running backend's /openapi.json is checked for what such a client needs
// (the bearer scheme, the error answers and their shapes, the media types of
// streams, audio and files, the bodies of uploads, the routes that can only
// refuse), and then every route is called the way a schema-driven client
// would, each answer held to what the document says that route answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/app_routes.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "../http/http_backend_process.hpp"
#include "../http/http_test_client.hpp"
#include "../tools/json_schema_check.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using testing::BackendProcess;
using testing::http_request;

constexpr const char* kToken = "api-description-token";
constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;

std::string tiny_wav() {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string data(2000, '\0');
  std::string out = "RIFF";
  le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  for (auto [v, n] : {std::pair{16u, 4}, {1u, 2}, {1u, 2}, {44100u, 4}, {88200u, 4}, {2u, 2}, {16u, 2}}) le(out, v, n);
  out += "data";
  le(out, static_cast<std::uint32_t>(data.size()), 4);
  return out + data;
}

class ApiDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_api_description_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    testing::write_allowed_roots(root_ / "data", root_ / "work");
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"QUILLMERE_SKIP_PREWARM", "1"},
                                           {"TMPDIR", (root_ / "work").string()}},
        testing::free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
    // Read as a browser reads it: without the token.
    auto r = request("GET", "/openapi.json", "", false);
    ASSERT_EQ(r.status, 200) << r.body;
    api_ = qm::parse_json(r.body);
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  testing::ClientResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                                  bool with_token = true) {
    testing::HeaderList headers;
    if (with_token) headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_request(backend_->port(), method, target, headers, body);
  }

  const Json& operation(const RouteRow& row) const { return api_["paths"][row.path][qm::to_lower(row.method)]; }

  // The documented answer `status` falls under ("422", or "4XX"), or empty.
  static std::string documented_key(const Json& responses, int status) {
    const std::string exact = std::to_string(status);
    if (responses.contains(exact)) return exact;
    const std::string range = exact.substr(0, 1) + "XX";
    return responses.contains(range) ? range : "";
  }

  // Holds one answer to the document and notes what was seen.
  void check_answer(const RouteRow& row, const testing::ClientResponse& r, const std::string& how) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " (" + how + ")");
    const Json& responses = operation(row)["responses"];
    const std::string key = documented_key(responses, r.status);
    ASSERT_FALSE(key.empty()) << "undocumented status " << r.status << ": " << r.body;
    std::string media = r.header("Content-Type").value_or("");
    media = media.substr(0, media.find(';'));
    const Json& answer = responses[key];
    if (answer.contains("content")) {
      EXPECT_TRUE(answer["content"].contains(media)) << "undocumented media type '" << media << "' for " << key;
    }
    if (media == "application/json") {
      const Json body = qm::parse_json(r.body);
      if (r.status >= 400) {
        ASSERT_TRUE(body.is_object() && body.contains("detail")) << r.body;
      }
      EXPECT_EQ(test::SchemaCheck(api_).mismatch(body, answer["content"]["application/json"]["schema"]), "")
          << key << ": " << r.body;
    }
    // Each header the answer carries that the document describes holds to
    // its bound.
    if (answer.contains("headers")) {
      for (auto h = answer["headers"].begin(); h != answer["headers"].end(); ++h) {
        const std::optional<std::string> value = r.header(h.key());
        if (!value) continue;
        const Json& schema = h.value()["schema"];
        if (schema.contains("maxLength")) {
          EXPECT_LE(value->size(), schema["maxLength"].get<std::size_t>()) << h.key();
        }
        if (schema.value("type", "") == "integer") {
          EXPECT_EQ(value->find_first_not_of("-0123456789"), std::string::npos) << h.key() << ": " << *value;
        }
        if (schema.contains("enum")) {
          EXPECT_NE(std::find(schema["enum"].begin(), schema["enum"].end(), Json(*value)), schema["enum"].end())
              << h.key() << ": " << *value;
        }
      }
    }
    seen_.insert(key + " " + media);
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
  Json api_;
  std::set<std::string> seen_;
};

// Follows every "$ref" of `node` into the document.
void expect_refs_resolve(const Json& api, const Json& node, const std::string& where) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == "$ref") {
        const std::string ref = it.value().get<std::string>();
        ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << where;
        EXPECT_TRUE(api["components"]["schemas"].contains(ref.substr(21))) << ref << " at " << where;
      } else {
        expect_refs_resolve(api, it.value(), where + "/" + it.key());
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) expect_refs_resolve(api, item, where);
  }
}

void expect_integers_bounded(const Json& node, const std::string& where) {
  if (node.is_object()) {
    // Each side is the field's own bound or, without one, the door's.
    if (node.value("type", Json()) == "integer") {
      const Json lo = node.contains("minimum") ? node["minimum"] : node.value("exclusiveMinimum", Json());
      const Json hi = node.contains("maximum") ? node["maximum"] : node.value("exclusiveMaximum", Json());
      ASSERT_TRUE(lo.is_number_integer() && hi.is_number_integer()) << where;
      EXPECT_GE(lo.get<std::int64_t>(), -kMaxSafe) << where;
      EXPECT_LE(hi.get<std::int64_t>(), kMaxSafe) << where;
    }
    for (auto it = node.begin(); it != node.end(); ++it)
      if (it.key() != "headers") expect_integers_bounded(it.value(), where + "/" + it.key());
  } else if (node.is_array()) {
    for (const auto& item : node) expect_integers_bounded(item, where);
  }
}

TEST_F(ApiDescription, TheDocumentSaysWhatAClientNeeds) {
  EXPECT_EQ(api_["openapi"], "3.1.0");
  EXPECT_EQ(api_["info"]["title"], "Brannock Backend API");
  EXPECT_EQ(api_["components"]["securitySchemes"]["bearerAuth"], (Json{{"type", "http"}, {"scheme", "bearer"}}));
  EXPECT_EQ(api_["security"], Json::array({{{"bearerAuth", Json::array()}}}));
  expect_refs_resolve(api_, api_, "");
  expect_integers_bounded(api_["components"]["schemas"], "schemas");
  expect_integers_bounded(api_["paths"], "paths");

  std::size_t operations = 0;
  for (const auto& row : route_table()) {
    if (row.kind == RequestKind::WebSocket) continue;
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    ++operations;
    const Json& op = operation(row);
    ASSERT_TRUE(op.is_object());
    const Json& responses = op["responses"];
    EXPECT_TRUE(responses.contains("401"));
    if (row.model != nullptr) {
      EXPECT_TRUE(responses.contains("422"));
    }
    if (responses.contains("200")) {
      const Json& content = responses["200"]["content"];
      switch (row.answer) {
        case Answer::EventStream: EXPECT_TRUE(content.contains("text/event-stream")); break;
        case Answer::Audio:
          EXPECT_TRUE(content.contains("audio/wav"));
          EXPECT_TRUE(responses["200"]["headers"].contains("X-Audio-Sample-Rate"));
          break;
        case Answer::File: EXPECT_TRUE(content.contains("audio/soundfont")); break;
        default: EXPECT_TRUE(content.contains("application/json"));
      }
    }
    if (row.kind == RequestKind::Upload || row.kind == RequestKind::QueryAndRawBody) {
      EXPECT_TRUE(op["requestBody"]["content"].contains("application/octet-stream"));
    }
    if (row.kind == RequestKind::Upload) {
      bool names_file = false;
      for (const auto& p : op["parameters"]) names_file |= p["in"] == "header" && p["name"] == "X-Filename";
      EXPECT_TRUE(names_file);
    }
  }
  EXPECT_EQ(operations, 154u);
  // The routes this build can only refuse promise no 200.
  for (const char* path : {"/api/roland/load", "/api/roland/tones", "/api/nsmp3/load", "/api/corvane/load",
                           "/api/roland/load-upload", "/api/nsmp3/load-upload", "/api/project/export-corvane"}) {
    SCOPED_TRACE(path);
    const Json& responses = api_["paths"][path]["post"]["responses"];
    EXPECT_FALSE(responses.contains("200"));
    EXPECT_TRUE(responses.contains("404") || responses.contains("501"));
  }
}

// A body whose regions are bound without their null fields names the record
// it binds as its list's items; that record describes every field of a
// saved region, in the same order.
// Every JSON answer a route serves with 200 is described by a schema of its
// own that names its members, and says which every answer holds: a bare
// object gives a client's generated types and a check against the document
// nothing to hold the answer to. The page a person reads shows each
// operation's fields with their bounds, and its answers with their members.
TEST_F(ApiDescription, EveryJsonAnswerIsDescribedWithItsMembers) {
  std::size_t described = 0;
  for (const auto& row : route_table()) {
    if (row.kind == RequestKind::WebSocket || row.answer != Answer::Json) continue;
    const Json& responses = operation(row)["responses"];
    if (!responses.contains("200")) continue;
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const Json& schema = responses["200"]["content"]["application/json"]["schema"];
    ASSERT_TRUE(schema.contains("$ref")) << schema.dump();
    const std::string ref = schema["$ref"].get<std::string>();
    const Json& target = api_["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
    EXPECT_TRUE(target.contains("properties") && !target["properties"].empty()) << ref;
    EXPECT_TRUE(target.contains("required")) << ref;
    ++described;
  }
  EXPECT_GT(described, 100u);
  const std::string page = request("GET", "/docs", "", false).body;
  for (const char* shown : {"requestBody", "parameters", "responses", "properties", "required", "maximum", "enum",
                            "pattern", "maxLength", "x-free-text"})
    EXPECT_NE(page.find(shown), std::string::npos) << "the page does not show " << shown;
}

// Every header an answer carries has a bound in the description: a number,
// words, or a length, so a client and every proxy between know it fits
// what they read.
TEST_F(ApiDescription, EveryAnswerHeaderHasABound) {
  std::size_t headers = 0;
  for (auto path = api_["paths"].begin(); path != api_["paths"].end(); ++path)
    for (auto op = path.value().begin(); op != path.value().end(); ++op)
      for (auto answer = op.value()["responses"].begin(); answer != op.value()["responses"].end(); ++answer) {
        if (!answer.value().contains("headers")) continue;
        for (auto h = answer.value()["headers"].begin(); h != answer.value()["headers"].end(); ++h) {
          const Json& schema = h.value()["schema"];
          ++headers;
          EXPECT_TRUE(schema.value("type", "") == "integer" || schema.contains("enum") || schema.contains("maxLength"))
              << op.key() << " " << path.key() << " " << answer.key() << " " << h.key() << ": " << schema.dump();
        }
      }
  EXPECT_GT(headers, 0u);
}

TEST_F(ApiDescription, ARegionListNamesTheRecordItsRouteBinds) {
  const Json& schemas = api_["components"]["schemas"];
  std::vector<std::string> saved;
  for (const auto& [name, _] : schemas["SaveSFZRegion"]["properties"].items()) saved.push_back(name);
  ASSERT_FALSE(saved.empty());
  const std::pair<const char*, const char*> bodies[] = {
      {"FXExportPayload", "ExportReadRegion"},
      {"LevelingPayload", "ExportReadRegion"},
      {"ExportSF2Payload", "ExportSF2Region"},
  };
  for (const auto& [body, item] : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(schemas[body]["properties"]["regions"]["items"],
              (Json{{"$ref", std::string("#/components/schemas/") + item}}));
    std::vector<std::string> fields;
    for (const auto& [name, _] : schemas[item]["properties"].items()) fields.push_back(name);
    EXPECT_EQ(fields, saved);
  }
}

// The description and its pages hold no user data and are opened by a
// browser, which sends no token: they are served without one, and only they.
TEST_F(ApiDescription, TheDescriptionAndItsPagesNeedNoToken) {
  for (const char* page : {"/openapi.json", "/docs", "/redoc"}) {
    SCOPED_TRACE(page);
    const auto r = request("GET", page, "", false);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_NE(request("GET", "/docs", "", false).body.find("fetch('/openapi.json')"), std::string::npos);
  for (const char* other : {"/openapi.json/x", "/docs/../api/export/progress", "/api/export/progress"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(request("GET", other, "", false).status, 401);
  }
  EXPECT_EQ(request("POST", "/openapi.json", "{}", false).status, 401);
}

// The document against a standard validator of OpenAPI documents, where the
// machine has one (a Python package): skipped, saying so, where it has not.
TEST_F(ApiDescription, AStandardValidatorAcceptsTheDocument) {
  const fs::path file = root_ / "openapi.json";
  std::ofstream(file) << qm::to_json_text(api_, JsonStyle::Http);
  const std::string probe = "python3 -c 'import openapi_spec_validator' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no OpenAPI validator (openapi_spec_validator) on this machine";
  const std::string check = "python3 -c 'import json, sys; from openapi_spec_validator import validate; "
                            "validate(json.load(open(sys.argv[1])))' '" +
                            file.string() + "' > '" + (root_ / "validator.log").string() + "' 2>&1";
  const int status = std::system(check.c_str());
  std::ifstream log(root_ / "validator.log");
  std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
}

// Every route called as a schema-driven client would: without the token,
// with a body or query its model refuses, and the routes that answer at
// once with what they need; every answer is one the document lists, in a
// media type it lists.
TEST_F(ApiDescription, EveryAnswerOfEveryRouteIsDocumented) {
  const std::string wav = (root_ / "work" / "tone.wav").string();
  std::ofstream(wav, std::ios::binary) << tiny_wav();
  const std::set<std::string> safe_gets = {"/api/export/progress",
                                           "/api/dev-features",
                                           "/api/fx/rack",
                                           "/api/settings/plugin-paths",
                                           "/api/settings/default-output-dir",
                                           "/api/plugins/status"};
  for (const auto& row : route_table()) {
    if (row.kind == RequestKind::WebSocket || std::string_view(row.path) == "/api/shutdown") continue;
    std::string path = row.path;
    for (std::size_t at; (at = path.find('{')) != std::string::npos;)
      path.replace(at, path.find('}', at) - at + 1, "x");
    check_answer(row, request(row.method, path, "", false), "no token");
    if (row.kind == RequestKind::Body) check_answer(row, request(row.method, path, "[]"), "a body that is no object");
    if (row.kind == RequestKind::Query && operation(row).contains("parameters")) {
      bool required = false;
      for (const auto& p : operation(row)["parameters"]) required |= p["required"] == true;
      if (required) check_answer(row, request(row.method, path), "no parameters");
    }
    if (row.kind == RequestKind::None && std::string_view(row.method) == "GET" && safe_gets.count(row.path) != 0)
      check_answer(row, request("GET", path), "as it is");
  }
  const auto row_of = [](std::string_view method, std::string_view path) -> const RouteRow& {
    for (const auto& row : route_table())
      if (row.method == method && row.path == path) return row;
    throw std::runtime_error("no route " + std::string(path));
  };
  // Answers of the other kinds: audio, a stream, a route that can only refuse.
  check_answer(row_of("GET", "/api/audio"), request("GET", "/api/audio?path=" + testing::url_encode(wav)), "a WAV");
  // The same file by byte ranges: one it holds, and one past its end.
  const auto ranged = [&](const std::string& range) {
    return http_request(backend_->port(), "GET", "/api/audio?path=" + testing::url_encode(wav),
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Range", range}}, "");
  };
  const auto part = ranged("bytes=0-99");
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body.size(), 100u);
  check_answer(row_of("GET", "/api/audio"), part, "a range");
  const auto past = ranged("bytes=999999-");
  EXPECT_EQ(past.status, 416) << past.body;
  check_answer(row_of("GET", "/api/audio"), past, "a range past the end");
  check_answer(row_of("POST", "/api/process/auto-loop-batch-stream"),
               request("POST", "/api/process/auto-loop-batch-stream", R"({"items": []})"), "no items");
  check_answer(row_of("POST", "/api/nsmp3/load"),
               request("POST", "/api/nsmp3/load", to_json_text(Json{{"nsmp3_path", wav}}, JsonStyle::Http)),
               "a closed route");
  check_answer(row_of("POST", "/api/roland/load"),
               request("POST", "/api/roland/load",
                       to_json_text(Json{{"roland_path", (root_ / "work" / "x.bin").string()}}, JsonStyle::Http)),
               "a missing expansion");
  for (const char* kind : {"200 application/json", "200 audio/wav", "200 text/event-stream", "401 application/json",
                           "422 application/json", "404 application/json", "206 audio/wav", "416 text/plain"})
    EXPECT_EQ(seen_.count(kind), 1u) << kind << " was never seen";
}

// Exports as a client sends them: each summary holds to the schema the
// document names for its route, and that schema describes the key under
// which the route names what it wrote (sfz_path, txprog_path, project_path,
// path...), required unless the route's formats name it differently, and
// what it names lies where it says.
TEST_F(ApiDescription, EachExportSummaryNamesWhatItWroteAsTheDocumentSays) {
  const fs::path wav = root_ / "work" / "src" / "a.wav";
  fs::create_directories(wav.parent_path());
  std::ofstream(wav, std::ios::binary) << tiny_wav();
  const Json regions = Json::array({Json{{"sample", "a.wav"},
                                         {"absolute_path", wav.string()},
                                         {"pitch_keycenter", 60},
                                         {"lokey", 0},
                                         {"hikey", 127},
                                         {"lovel", 1},
                                         {"hivel", 127}}});
  const struct {
    const char* path;
    Json body;
    const char* names_file;
    bool required;
  } cases[] = {
      // sfz_path, sf2_path or neither, by the format asked for.
      {"/api/project/export", {{"project_name", "Set"}, {"format", "sfz"}, {"bit_depth", "24"}}, "sfz_path", false},
      {"/api/project/export-wave", {{"project_name", "Set"}}, "wav_dir", true},
      {"/api/project/export-txprog", Json::object(), "txprog_path", true},
      {"/api/project/export-nsmpproj", Json::object(), "project_path", true},
      {"/api/project/export-exs24", Json::object(), "path", true},
      // No samples copied: the samples folder is answered as null.
      {"/api/project/export-exs24", {{"copy_samples", false}}, "path", true},
      {"/api/project/export-kontakt-v3", Json::object(), "path", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Json body = c.body;
    body["regions"] = regions;
    body["output_dir"] = (root_ / "work" / ("out" + std::to_string(n++))).string();
    const RouteRow* row = nullptr;
    for (const auto& r : route_table())
      if (std::string_view(r.method) == "POST" && std::string_view(r.path) == c.path) row = &r;
    ASSERT_NE(row, nullptr);
    const auto answer = request("POST", c.path, to_json_text(body, JsonStyle::Http));
    ASSERT_EQ(answer.status, 200) << answer.body;
    check_answer(*row, answer, "an export");
    const std::string ref =
        operation(*row)["responses"]["200"]["content"]["application/json"]["schema"].value("$ref", std::string());
    ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << "the answer is described as no schema of its own";
    const Json& schema = api_["components"]["schemas"][ref.substr(21)];
    EXPECT_TRUE(schema["properties"].contains(c.names_file)) << ref << " does not describe " << c.names_file;
    const Json required = schema.value("required", Json::array());
    EXPECT_EQ(std::find(required.begin(), required.end(), Json(c.names_file)) != required.end(), c.required)
        << ref << " required: " << required.dump();
    const Json reply = qm::parse_json(answer.body);
    ASSERT_TRUE(reply.contains(c.names_file)) << answer.body;
    EXPECT_TRUE(fs::exists(reply[c.names_file].get<std::string>())) << answer.body;
  }
}

}  // namespace
}  // namespace qm::app
