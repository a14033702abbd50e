// The route table: the API's route list, every route reachable through the
// assembled application, 501 until a handler is bound, request validation
// before the handler, and the export pass around the export routes.
#include <gtest/gtest.h>

#include <map>

#include <thread>

#include <mutex>

#include <condition_variable>

#include <fstream>
#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "app/app_routes.hpp"
#include "app/storage/allowed_roots.hpp"
#include "app/storage/plugin_path_policy.hpp"
#include "plugins/native_bake/native_fx_bake.hpp"
#include "app/storage/export_progress.hpp"
#include "app/models/request_model.hpp"
#include "common/regex.hpp"
#include "assembly_support.hpp"

namespace qm::app {
namespace {

using testing::assembled_app;
using testing::body_json;
using testing::call;

// Checks the route table against a tab-separated list in the fixtures, then sends requests through
// the assembled application in process. The requests are built from the table itself: the row's
// kind picks a body, query or path, and the model catalogs supply a value for each required field.
// Tests that need a working route bind a handler by name, call the route and unbind it, after
// which the route answers 501 again. Many of those handlers write to locals of the test, so they
// must be unbound before the test returns.
struct ListedRoute {
  std::string method, path, handler, request, label;
};

// A missing fixture file gives an empty list rather than an error here; the count check in the
// table test reports it.
std::vector<ListedRoute> listed_routes() {
  std::ifstream in(std::string(QM_TEST_FIXTURES) + "/assembly/routes.tsv");
  std::vector<ListedRoute> out;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # carry no route.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ListedRoute r;
    // Fields are split on tabs only, so spaces inside a field survive. A line with too few fields
    // leaves the later ones empty, which then fails the comparison.
    std::getline(fields, r.method, '\t');
    std::getline(fields, r.path, '\t');
    std::getline(fields, r.handler, '\t');
    std::getline(fields, r.request, '\t');
    std::getline(fields, r.label, '\t');
    out.push_back(r);
  }
  return out;
}

// Gives a row's request in the words the fixture uses: a body row names its model, the other kinds
// a fixed word.
std::string request_of(const RouteRow& row) {
  switch (row.kind) {
    case RequestKind::None: return "-";
    case RequestKind::Body: return row.model;
    case RequestKind::Query:
    // A route with a raw body is listed by its query alone, since the raw bytes have no model.
    case RequestKind::QueryAndRawBody: return "query";
    case RequestKind::Path: return "path";
    case RequestKind::Upload: return "upload";
    case RequestKind::WebSocket: return "websocket";
  }
  // Reached only by a value outside the enumeration; "?" then fails the comparison with the list.
  return "?";
}

TEST(AssemblyRoutes, TableMatchesTheApiRouteList) {
  auto listed = listed_routes();
  const auto& table = route_table();
  ASSERT_EQ(listed.size(), 155u);
  // This has to stop the test on a mismatch, because the loop reads both lists with one index.
  ASSERT_EQ(table.size(), listed.size());
  std::size_t http_routes = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const auto& want = listed[i];
    SCOPED_TRACE(want.method + " " + want.path);
    // The table writes WS where the list writes WEBSOCKET. Rows are compared by position, so the
    // order of the routes counts as well.
    EXPECT_EQ(std::string(row.method) == "WS" ? "WEBSOCKET" : row.method, want.method);
    EXPECT_EQ(row.path, want.path);
    EXPECT_EQ(row.handler, want.handler);
    EXPECT_EQ(request_of(row), want.request);
    // A row without an export label holds a null pointer, which the list writes as "-".
    EXPECT_EQ(row.export_label ? row.export_label : "-", want.label);
    // Body models live in one catalog and query or path parameters in another; a name that is in
    // neither place would only show when a request came in.
    if (row.kind == RequestKind::Body) {
      EXPECT_NE(ModelCatalog::instance().find(row.model), nullptr);
    }
    if (row.kind == RequestKind::Query || row.kind == RequestKind::Path) {
      EXPECT_NE(route_parameter_catalog().find(row.model), nullptr);
    }
    http_routes += row.kind == RequestKind::WebSocket ? 0 : 1;
  }
  // 155 rows less the one WebSocket route.
  EXPECT_EQ(http_routes, 154u);
}

// A body or parameter set that gives each required field a value.
Json minimal(const ModelCatalog& catalog, const std::string& model) {
  // Picks a value by the field's type. A nested model goes back through minimal, so its own
  // required fields are filled too.
  std::function<Json(const FieldType&)> sample = [&](const FieldType& t) -> Json {
    switch (t.kind) {
      // A word of the field's list, a number inside its range.
      case FieldType::Kind::String:
        // A fixed word list comes before the pattern, as its first word is valid by definition.
        if (t.bounds && !t.bounds->words.empty()) return t.bounds->words.front();
        // A text the field's pattern takes.
        if (t.bounds && t.bounds->compiled)
          for (const char* text : {"x", "", "24"})
            if (t.bounds->compiled->fullmatch(text)) return text;
        // Used when the field has no pattern, or when none of the tried texts matches it.
        return "x";
      case FieldType::Kind::Integer:
        // One above the minimum satisfies an inclusive and an exclusive lower bound alike: a
        // minimum of 0 gives 1. The maximum is not consulted.
        return t.bounds && t.bounds->minimum ? Json(static_cast<std::int64_t>(*t.bounds->minimum) + 1) : Json(1);
      case FieldType::Kind::Number: return t.bounds && t.bounds->minimum ? Json(*t.bounds->minimum + 0.5) : Json(1.0);
      case FieldType::Kind::Boolean: return false;
      case FieldType::Kind::Object: return Json::object();
      case FieldType::Kind::Any: return 1;
      case FieldType::Kind::IntOrStr: return 1;
      // An empty list is enough, as no element has to be made up for it.
      case FieldType::Kind::List: return Json::array();
      case FieldType::Kind::Map: return Json::object();
      case FieldType::Kind::Model: return minimal(catalog, t.model);
    }
    return nullptr;
  };
  Json out = Json::object();
  for (const auto& f : catalog.get(model).fields()) {
    // Optional fields are left out, so the request also relies on their defaults.
    if (f.required()) out[f.name] = sample(f.type);
  }
  return out;
}

std::string concrete_path(const RouteRow& row) {
  std::string p = row.path;
  // Fills the two placeholders with fixed values, so ".../render/{session_id}/{index}" becomes
  // ".../render/s1/3". The index has to be a number to pass the parameter check.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{session_id}", "s1"}, {"{index}", "3"}}) {
    auto at = p.find(from);
    if (at != std::string::npos) p.replace(at, from.size(), to);
  }
  return p;
}

// Only the query kinds get a query string; path parameters were already filled in by
// concrete_path.
std::string target_of(const RouteRow& row) {
  std::string target = concrete_path(row);
  if (row.kind == RequestKind::Query || row.kind == RequestKind::QueryAndRawBody) {
    Json q = minimal(route_parameter_catalog(), row.model);
    // The first pair follows a question mark and each later one an ampersand.
    std::string sep = "?";
    for (auto it = q.begin(); it != q.end(); ++it) {
      // Strings are added without JSON quotes, other values as their JSON text. Nothing is
      // percent-encoded here, so a sample value must be plain text.
      target += sep + it.key() + "=" + (it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
      sep = "&";
    }
  }
  return target;
}

// The advice refusals give an API user names routes by method and path;
// each must be one the table serves, or the advice leads nowhere.
TEST(AssemblyRoutes, EveryRouteARefusalsAdviceNamesIsInTheTable) {
  // The last character class leaves out the slash and the hyphen, so a path at the end of a phrase
  // is taken without a trailing one, and a full stop ends the match by itself.
  const std::regex named(R"((GET|POST|PUT|DELETE) (/api/[A-Za-z0-9_/{}-]*[A-Za-z0-9_}]))");
  const struct {
    const char* refusal;
    std::string advice;
  } cases[] = {
      {"a saved plug-in outside the search folders", _RESTORE_OUTSIDE_ROOTS},
      {"a path under no allowed root", outside_allowed_roots_hint("/data/.allowed_roots.json")},
      {"a bake's plug-in outside the search folders", std::string(plugins::PLUGIN_SEARCH_PATHS_HINT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    int routes = 0;
    // The default-constructed iterator marks the end. The matches point into c.advice, which stays
    // alive for the whole loop.
    for (std::sregex_iterator it(c.advice.begin(), c.advice.end(), named), end; it != end; ++it, ++routes) {
      const std::string method = (*it)[1], path = (*it)[2];
      const bool served = std::any_of(route_table().begin(), route_table().end(),
                                      [&](const RouteRow& row) { return method == row.method && path == row.path; });
      EXPECT_TRUE(served) << method << " " << path;
    }
    // Without this count, advice whose wording no longer fits the pattern would pass with nothing
    // checked.
    EXPECT_GT(routes, 0) << "the advice names no route: " << c.advice;
  }
}

// Routes served by the HTTP surface itself answer for real; every other
// route answers 501 with its name until its subsystem binds the handler.
TEST(AssemblyRoutes, EveryRouteIsReachableAndUnboundOnesAnswer501) {
  auto app = assembled_app();
  auto served = app->describe_routes();
  for (const auto& row : route_table()) {
    std::string key = (std::string(row.method) == "WS" ? std::string("WEBSOCKET") : std::string(row.method)) + " " +
                      row.path;
    // Checked before the skips below, so the routes that are not called are still known to be
    // registered.
    EXPECT_NE(std::find(served.begin(), served.end(), key), served.end()) << key;
    // The device listings open the audio and MIDI systems; their own tests
    // cover them.
    if (std::string(row.handler) == "list_midi_ports" || std::string(row.handler) == "list_audio_devices") continue;
    // The shutdown route would end this test program; its handler is tested
    // with stand-in actions elsewhere.
    if (row.kind == RequestKind::WebSocket || std::string(row.handler) == "shutdown_backend") continue;
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // The body has to be valid, because validation comes before the handler: a bad one would
    // answer 422 and never show the 501.
    std::string body = row.kind == RequestKind::Body ? minimal(ModelCatalog::instance(), row.model).dump() : "";
    if (row.kind == RequestKind::QueryAndRawBody) body = "RIFF";
    auto r = call(*app, row.method, target_of(row), body);
    // 404 would mean the path is not mounted, 405 that it is mounted under another method.
    EXPECT_NE(r.status, 404);
    EXPECT_NE(r.status, 405);
    if (row.kind == RequestKind::Body) {
      // An array where an object belongs. It answers 422 even on a route without a handler, which
      // shows that validation runs first.
      auto malformed = call(*app, row.method, target_of(row), "[1]");
      ASSERT_EQ(malformed.status, 422);
      EXPECT_EQ(body_json(malformed)["detail"][0]["loc"], Json::array({"body"}));
    }
    // Routes of the HTTP surface give their own answers, so for them only 404 and 405 are ruled
    // out.
    if (row.http_surface) continue;
    ASSERT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(body_json(r), (Json{{"detail", std::string("Not implemented yet: ") + row.method + " " + row.path}}));
  }
}

TEST(AssemblyRoutes, MalformedBodiesAnswerTheOne422Shape) {
  auto app = assembled_app();
  struct Case {
    const char* target;
    const char* body;
    const char* detail;
  };
  // The first case has two faults and expects both in one answer, not just the first found. An
  // empty body counts as a missing one, and cut-off JSON as a decode error. In the last case the
  // location leads through the list index to the nested field: body, regions, 0, hivel.
  const Case cases[] = {
      {"/api/plugins/note-on", R"({"velocity": "loud"})",
       R"([{"loc": ["body", "note"], "msg": "Field required", "type": "missing"},
           {"loc": ["body", "velocity"], "msg": "Input should be a valid integer, unable to parse string as an integer",
            "type": "int_parsing"}])"},
      {"/api/plugins/note-on", "", R"([{"loc": ["body"], "msg": "Field required", "type": "missing"}])"},
      {"/api/plugins/note-on",
       "{\"note\":", R"([{"loc": ["body", 0], "msg": "JSON decode error", "type": "json_invalid"}])"},
      {"/api/project/export-sf2", R"({"regions": [{"sample": "a", "pitch_keycenter": 60, "lokey": 0, "hikey": 1,
                                                   "lovel": 0, "hivel": 1.5}]})",
       R"([{"loc": ["body", "regions", 0, "hivel"],
            "msg": "Input should be a valid integer, got a number with a fractional part", "type": "int_from_float"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call(*app, "POST", c.target, c.body);
    ASSERT_EQ(r.status, 422);
    // The whole detail is compared, so the order of the issues and their exact wording are part of
    // the contract.
    EXPECT_EQ(body_json(r)["detail"], Json::parse(c.detail));
  }
}

TEST(AssemblyRoutes, QueryAndPathParametersAreValidated) {
  auto app = assembled_app();
  auto missing = call(*app, "GET", "/api/fx/parameters");
  ASSERT_EQ(missing.status, 422);
  // The location starts with the place the parameter was expected in, "query" here and "path"
  // further down.
  EXPECT_EQ(body_json(missing)["detail"][0]["loc"], Json::parse(R"(["query", "slot_index"])"));
  auto bad = call(*app, "GET", "/api/fx/parameters?slot_index=two");
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(body_json(bad)["detail"][0]["type"], "int_parsing");
  // The last path segment stands for index, and "x" is no integer.
  auto path = call(*app, "GET", "/api/sample/native-session/render/s1/x");
  ASSERT_EQ(path.status, 422);
  EXPECT_EQ(body_json(path)["detail"][0]["loc"], Json::parse(R"(["path", "index"])"));

  Json seen;
  // The handler keeps the parameters it was given, so the test can look at what validation made of
  // the query text.
  bind_route_handler("serve_audio_file", [&](const Json& params, http::Request&) {
    seen = params;
    return http::Response::json(Json::object());
  });
  // Percent escapes are decoded and each text is turned into its field's type: "true" into a
  // boolean, "2" into 2.0 for a number field.
  auto ok = call(*app, "GET", "/api/audio?path=%2Fa%20b.wav&start=10&apply_fx=true&curve_amount=2&start=12");
  unbind_route_handler("serve_audio_file");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(seen["path"], "/a b.wav");
  EXPECT_EQ(seen["start"], 12);  // a repeated parameter counts with its last value
  EXPECT_EQ(seen["apply_fx"], true);
  EXPECT_EQ(seen["curve_amount"], 2.0);
  // Parameters that were not sent still reach the handler, with their defaults or as null.
  EXPECT_EQ(seen["crossfade_type"], "Equal Power");
  EXPECT_EQ(seen["filter_frequency"], 20000.0);
  EXPECT_TRUE(seen["loop_processed"].is_null());
}

// Bytes that are no UTF-8, spelt with percent escapes, would name a file the
// answer can only give back with replacement characters: refused at the door,
// for query and path parameters alike, before any handler writes a file.
TEST(AssemblyRoutes, ParametersThatAreNoUtf8AreRefusedAtTheDoor) {
  auto app = assembled_app();
  bool reached = false;
  bind_route_handler("import_sample_raw", [&](const Json&, http::Request&) {
    reached = true;
    return http::Response::json(Json::object());
  });
  // Each target breaks UTF-8 differently: FF and FE occur in no UTF-8 text, C3 needs a
  // continuation byte and gets 28 instead, and ED A0 80 spells a surrogate, which UTF-8 does not
  // allow.
  struct Case {
    const char* method;
    const char* target;
    const char* loc;
  } cases[] = {
      {"POST", "/api/samples/import-raw?filename=a.wav&output_dir=%2Ftmp%2Fbad%FFname", R"(["query", "output_dir"])"},
      {"POST", "/api/samples/import-raw?filename=%C3%28.wav&output_dir=%2Ftmp", R"(["query", "filename"])"},
      {"GET", "/api/audio?path=%2Ftmp%2F%ED%A0%80.wav", R"(["query", "path"])"},
      {"GET", "/api/sample/native-session/render/s%FE1/0", R"(["path", "session_id"])"},
  };
  for (const auto& c : cases) {
    auto r = call(*app, c.method, c.target, "x");
    ASSERT_EQ(r.status, 422) << c.target << " " << r.body;
    const Json issue = body_json(r)["detail"][0];
    EXPECT_EQ(issue["loc"], Json::parse(c.loc)) << c.target;
    EXPECT_EQ(issue["type"], "string_unicode");
  }
  unbind_route_handler("import_sample_raw");
  // The import handler was bound throughout, so an untouched flag shows its requests were stopped
  // before it.
  EXPECT_FALSE(reached);
}

TEST(AssemblyRoutes, BoundHandlersGetTheValidatedModel) {
  auto app = assembled_app();
  Json seen;
  // A handler bound this way returns plain JSON, and the route answers it with status 200.
  bind_json_route_handler("note_on_api", [&](const Json& payload, http::Request&) {
    seen = payload;
    return Json{{"success", true}};
  });
  // The text "60" becomes the integer 60, the unknown field is dropped, and velocity gets its
  // default of 100.
  auto r = call(*app, "POST", "/api/plugins/note-on", R"({"note": "60", "extra": 1})");
  unbind_route_handler("note_on_api");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(seen, (Json{{"note", 60}, {"velocity", 100}}));
  EXPECT_EQ(call(*app, "POST", "/api/plugins/note-on", R"({"note": 60})").status, 501);
  // An unknown handler name throws when it is bound, so a misspelt name cannot go unnoticed until
  // a request comes in.
  EXPECT_THROW(bind_route_handler("no_such_handler", nullptr), qm::ValueError);
}

TEST(AssemblyRoutes, ExportRoutesRunInsideTheExportPass) {
  auto app = assembled_app();
  Json during;
  // The handler copies the progress from inside the pass and then throws, so one call shows both
  // that the pass was open and that it closes when the export fails.
  bind_route_handler("export_project_gig", [&](const Json&, http::Request&) -> http::Response {
    during = export_progress::snapshot();
    throw http::HttpError(400, "No output folder chosen.");
  });
  // Two regions, which the pass reports as a total of 2.
  auto r = call(*app, "POST", "/api/project/export-gig",
                R"({"regions": [{"sample": "a", "pitch_keycenter": 60, "lokey": 0, "hikey": 1, "lovel": 0, "hivel": 1},
                                {"sample": "b", "pitch_keycenter": 62, "lokey": 2, "hikey": 3, "lovel": 0, "hivel": 1}]})");
  unbind_route_handler("export_project_gig");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["format"], "GIG");
  EXPECT_EQ(during["total"], 2);
  // The pass has to end on an exception too, or the progress would show a running export for good.
  EXPECT_EQ(export_progress::snapshot()["active"], false);

  // The WAV export keeps its own progress: no pass opens around it.
  bind_json_route_handler("export_wave", [&](const Json&, http::Request&) {
    return Json{{"active", export_progress::snapshot()["active"]}};
  });
  auto wave = call(*app, "POST", "/api/project/export-wave", R"({"regions": []})");
  unbind_route_handler("export_wave");
  ASSERT_EQ(wave.status, 200) << wave.body;
  EXPECT_EQ(body_json(wave)["active"], false);
}

// Two exports that overlap, each on its own request thread: the progress
// shows the later one, a cancel stops only that one (answered 409 with the
// cancel's reason even by a route that wraps what stopped it), and the
// earlier one, untouched, ends as it would have and leaves the record to the
// one still running.
TEST(AssemblyRoutes, ACancelStopsOnlyTheExportItWasMeantFor) {
  auto app = assembled_app();
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool released = false;
  // Both exports run the same handler, so the number of regions, 1 or 2, tells them apart. The
  // mutex guards this map, the counter and the flag.
  std::map<std::size_t, bool> heard;  // by region count
  bind_route_handler("export_project_gig", [&](const Json& payload, http::Request&) -> http::Response {
    const std::size_t regions = payload["regions"].size();
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    // The wait gives up the mutex, so the second export can enter while the first is held here.
    // Both stay until the test releases them, which makes the overlap certain without any
    // sleeping.
    changed.wait(lock, [&] { return released; });
    heard[regions] = export_progress::cancelled();
    // Wraps the cancel in a 500 of its own, as an export route might; the answer must still be a
    // 409.
    if (heard[regions]) throw http::HttpError(500, "export failed: Export cancelled.");
    return http::Response::json(Json{{"status", "success"}});
  });
  const auto body = [](int count) {
    Json regions = Json::array();
    for (int i = 0; i < count; ++i)
      regions.push_back(
          {{"sample", "a"}, {"pitch_keycenter", 60}, {"lokey", 0}, {"hikey", 1}, {"lovel", 0}, {"hivel", 1}});
    return Json{{"regions", regions}}.dump();
  };
  const auto wait_running = [&](int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == count; });
  };
  int first_status = 0, second_status = 0;
  std::string second_body;
  std::thread first([&] { first_status = call(*app, "POST", "/api/project/export-gig", body(1)).status; });
  // The first export must be inside its handler before the second starts, or it would be open
  // which of them is the later one.
  wait_running(1);
  std::thread second([&] {
    auto r = call(*app, "POST", "/api/project/export-gig", body(2));
    second_status = r.status;
    second_body = r.body;
  });
  wait_running(2);
  // The total is the region count of the second export, so the progress follows the later one.
  EXPECT_EQ(export_progress::snapshot()["total"], 2);
  EXPECT_EQ(body_json(call(*app, "POST", "/api/export/cancel", ""))["accepted"], true);
  {
    // Set under the mutex, so that a handler between its check and its wait cannot miss the
    // notification.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // After the joins the results can be read without the lock, and no handler is still using the
  // locals when it is unbound.
  first.join();
  second.join();
  unbind_route_handler("export_project_gig");
  EXPECT_EQ(heard[1], false);
  EXPECT_EQ(heard[2], true);
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(second_status, 409) << second_body;
  EXPECT_NE(second_body.find("Export cancelled."), std::string::npos) << second_body;
  // With both exports over, the record must be closed, whichever of them ended last.
  EXPECT_EQ(export_progress::snapshot()["active"], false);
}

TEST(AssemblyRoutes, SurfaceRoutesAnswerForReal) {
  auto app = assembled_app();
  auto progress = call(*app, "GET", "/api/export/progress");
  ASSERT_EQ(progress.status, 200);
  EXPECT_EQ(body_json(progress)["active"], false);
  auto cancel = call(*app, "POST", "/api/export/cancel");
  ASSERT_EQ(cancel.status, 200);
  // With no export running there is nothing to cancel, which is a normal answer with accepted
  // false, not an error.
  EXPECT_EQ(body_json(cancel), (Json{{"accepted", false}}));
  // Built by hand with a Host header alone, so the request carries no token. Target and path are
  // both set because it goes straight into the application.
  auto unauthorised = http::Request{};
  unauthorised.method = "POST";
  unauthorised.target = unauthorised.path = "/api/shutdown";
  unauthorised.headers = {{"Host", "127.0.0.1"}};
  unauthorised.body = std::make_shared<http::MemoryBody>("");
  EXPECT_EQ(app->handle(unauthorised).status, 401);
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

TEST(AssemblyRoutes, TheDescriptionMarksRoutesThatCanOnlyAnswer501) {
  auto app = testing::assembled_app();
  const auto responses = [&](const char* path) {
    // The description is fetched anew for each question, so it shows the handlers bound at that
    // moment.
    return testing::body_json(testing::call(*app, "GET", "/openapi.json"))["paths"][path]["post"]["responses"];
  };
  // The statuses a route's description lists beside the ones every route has.
  const auto statuses = [&](const char* path) {
    std::vector<std::string> keys;
    // Held in a named value because items() refers to it for the length of the loop.
    const Json listed = responses(path);
    for (const auto& [key, answer] : listed.items())
      if (key != "401" && key != "422" && key != "4XX" && key != "5XX")
        keys.push_back(key + " " + answer["description"].get<std::string>());
    return keys;
  };
  // No handler bound: the route answers 501, and says so.
  unbind_route_handler("open_project_folder");
  EXPECT_EQ(statuses("/api/project/open-folder"),
            (std::vector<std::string>{"501 Not implemented yet: POST /api/project/open-folder"}));
  EXPECT_EQ(testing::call(*app, "POST", "/api/project/open-folder", R"({"path": "/x"})").status, 501);

  // Binding replaces the 501 entry with a 200 in the description of the same application, with no
  // need to assemble it again.
  bind_json_route_handler("open_project_folder", [](const Json&, http::Request&) { return Json::object(); });
  EXPECT_EQ(statuses("/api/project/open-folder").front(), "200 Successful Response");
  // Bound, but limited by the platform.
  mark_route_not_available("open_project_folder", "Folders cannot be shown here.");
  EXPECT_EQ(statuses("/api/project/open-folder"), (std::vector<std::string>{"501 Folders cannot be shown here."}));
  // Leaves the route without a handler, as the test for unbound routes expects it.
  unbind_route_handler("open_project_folder");
}

TEST(AssemblyRoutes, DevelopmentRunDescribesTheApi) {
  auto app = testing::assembled_app();  // not a packaged build
  auto r = testing::call(*app, "GET", "/openapi.json");
  ASSERT_EQ(r.status, 200);
  Json api = testing::body_json(r);
  EXPECT_EQ(api["info"]["title"], "Brannock Backend API");
  EXPECT_EQ(
      api["paths"]["/api/plugins/note-on"]["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"],
      "#/components/schemas/NoteOnPayload");
  Json note_on = api["components"]["schemas"]["NoteOnPayload"];
  // Only the note is required; the default of 100 for velocity is the value a bound handler
  // receives when the field is left out.
  EXPECT_EQ(note_on["required"], Json::array({"note"}));
  EXPECT_EQ(note_on["properties"]["velocity"]["default"], 100);
  EXPECT_EQ(api["paths"]["/api/fx/parameters"]["get"]["parameters"][0]["name"], "slot_index");
  EXPECT_EQ(testing::call(*app, "GET", "/docs").status, 200);

  // A packaged build serves neither the API description nor its pages. They answer 404, as if they
  // did not exist.
  ServerSettings packaged;
  packaged.frozen = true;
  packaged.auth.internal_token = testing::TEST_TOKEN;
  packaged.auth.auth_enforced = true;
  auto frozen_app = create_app(packaged, true);
  EXPECT_EQ(testing::call(*frozen_app, "GET", "/openapi.json").status, 404);
  EXPECT_EQ(testing::call(*frozen_app, "GET", "/redoc").status, 404);
}

}  // namespace
}  // namespace qm::app
