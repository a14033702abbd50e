// The rack's parameter, routing and restore routes through the real
// backend, with the test effect copied into a configured plug-in folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../app/http_backend_process.hpp"
#include "../app/http_test_client.hpp"
#include "common/json_text.hpp"
#include "plugins/scanner/search_paths.hpp"
#include "qm_test_plugins.hpp"
#include "../sampling/plugin_scratch.hpp"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

// Each test starts a backend process on a free port and drives its effect rack over HTTP,
// comparing status codes and JSON bodies. The fixture lays out its folders and saves the custom
// search path before the process starts, and env() hands the backend those same folders. Two
// copies of one effect bundle, one in the configured folder and one elsewhere, let the tests tell
// an accepted path from a refused one. The port is shared through the fixture, so a test must set
// it once its backend is ready and before the first post or get.
struct Answer {
  int status;
  Json body;
};

class FxRoutesHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the temporary folders, which the path rule refuses, also when
    // the checkout itself lies under /tmp.
    base = qm::testing::plugin_scratch_base() / ("qm_fx_routes_http_" + std::to_string(::getpid()));
    // A folder left by an earlier run with the same process id would make the copies below fail,
    // since fs::copy reports files that already exist as errors by default.
    fs::remove_all(base);
    for (auto d : {"home", "appdata", "tmp", "plugins", "elsewhere"}) fs::create_directories(base / d);
    fx = base / "plugins" / fs::path(QM_TEST_FX_BUNDLE).filename();
    fs::copy(QM_TEST_FX_BUNDLE, fx, fs::copy_options::recursive);
    // Both copies keep the same file name, so only the folder differs between the path that loads
    // and the one that is refused.
    outside = base / "elsewhere" / fx.filename();
    fs::copy(QM_TEST_FX_BUNDLE, outside, fs::copy_options::recursive);
    // Uses the environment that the backend will get, so both work from the same folders. It has
    // to run before a test starts its process.
    save_custom_search_paths({(base / "plugins").string()}, make_scanner_settings(env()));
  }
  void TearDown() override { fs::remove_all(base); }
  std::map<std::string, std::string> env() const {
    return {{"QM_DEV_NO_AUTH", "1"},
            {"QUILLMERE_USER_DATA", (base / "appdata").string()},
            {"TMPDIR", (base / "tmp").string()},
            {"HOME", (base / "home").string()}};
  }
  Answer post(const std::string& target, const Json& body) {
    auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}},
                          to_json_text(body, JsonStyle::Http));
    return {r.status, parse_json(r.body)};
  }
  Answer get(const std::string& target) {
    auto r = http_request(port, "GET", target, {}, "");
    return {r.status, parse_json(r.body)};
  }
  // A rack with a single slot; only the path changes between the accepted and the refused restore.
  Json rack_with(const fs::path& path) {
    Json slot = {{"plugin_path", path.string()}, {"parameters", {{"mix", 0.4}}}};
    return {{"rack_state", {{"slots", Json::array({slot})}}}};
  }
  fs::path base, fx, outside;
  std::uint16_t port = 0;
};

TEST_F(FxRoutesHttp, ParametersRoutingAndRestore) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();

  // These run while the rack is still empty. A missing slot_index gives 422, 8 is refused as an
  // index, and 0 passes the index check but finds no plug-in. The 422 row has a null detail, so
  // only its status is compared.
  struct Refusal {
    const char* target;
    int status;
    const char* detail;
  } refusals[] = {{"/api/fx/parameters", 422, nullptr},
                  {"/api/fx/parameters?slot_index=8", 400, "Invalid slot_index"},
                  {"/api/fx/parameters?slot_index=0", 400, "No FX plugin loaded in this slot."}};
  for (const auto& r : refusals) {
    Answer a = get(r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    if (r.detail) EXPECT_EQ(a.body["detail"], r.detail) << r.target;
  }
  // A rack_state of the wrong type and a missing one fail the whole request, unlike a plug-in that
  // cannot be restored, which is reported in errors under a 200.
  EXPECT_EQ(post("/api/fx/restore", {{"rack_state", 3}}).status, 422);
  EXPECT_EQ(post("/api/fx/restore", Json::object()).status, 422);

  Answer restored = post("/api/fx/restore", rack_with(fx));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["success"], true);
  EXPECT_EQ(restored.body["errors"], Json::array());
  // The parameter and routing steps below depend on slot 0 being loaded here.
  EXPECT_EQ(restored.body["rack"]["slots"][0]["loaded"], true);

  Answer params = get("/api/fx/parameters?slot_index=0");
  ASSERT_EQ(params.status, 200) << params.body;
  // The effect may report further parameters; these three only have to be among them.
  std::set<std::string> names;
  for (const auto& p : params.body["parameters"]) names.insert(p.value("name", ""));
  for (auto n : {"gain", "mix", "feedback"}) EXPECT_TRUE(names.count(n)) << n << " in " << params.body;

  Answer first = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.3}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["name"], "mix");
  Answer unknown = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "nope"}, {"value", 1}});
  EXPECT_EQ(unknown.status, 400);
  Answer second = post("/api/fx/parameter", {{"slot_index", 0}, {"name", "mix"}, {"value", 0.2}});
  // The refused name in between must not count. Only the two accepted changes move
  // editorGeneration, so a first reply of 5 would have to be followed by 6.
  EXPECT_EQ(second.body["editorGeneration"], first.body["editorGeneration"].get<int>() + 1);

  // Runs on the main thread that the backend's main loop pumps.
  Answer verify = post("/api/fx/verify-parameters", {{"slot_index", 0}, {"names", {"mix"}}});
  ASSERT_EQ(verify.status, 200) << verify.body;
  EXPECT_TRUE(verify.body["results"].contains("mix"));

  // Slot 9 lies past the rack but does not fail the request: it is left out of changed_slots,
  // which lists slot 0 alone. The version sent comes back in the reply.
  Answer routed = post("/api/fx/migrate-routing",
                       {{"updates", {{{"slot_index", 0}, {"type", "group"}, {"group_id", "g1"}},
                                     {{"slot_index", 9}, {"type", "group"}, {"group_id", "g1"}}}},
                        {"version", 3}});
  ASSERT_EQ(routed.status, 200) << routed.body;
  EXPECT_EQ(routed.body["changed_slots"], Json::array({0}));
  EXPECT_EQ(routed.body["version"], 3);
  EXPECT_EQ(post("/api/fx/migrate-routing", {{"updates", {{{"type", "all"}}}}}).status, 422);
  // Slot 0 still points at group g1 from the migration above. The empty body names no groups, and
  // pruning puts the slot back to "all".
  Answer pruned = post("/api/fx/prune-routing", Json::object());
  EXPECT_EQ(pruned.body["changed_slots"], Json::array({0}));
  EXPECT_EQ(pruned.body["rack"]["slots"][0]["routing"]["type"], "all");

  Answer refused = post("/api/fx/restore", rack_with(outside));
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body["success"], true);
  ASSERT_EQ(refused.body["errors"].size(), 1u);
  EXPECT_NE(refused.body["errors"][0].get<std::string>().find("outside the plug-in folders"), std::string::npos);
  // Slot 0 held a loaded plug-in until this restore, so a refused path leaves the slot unloaded
  // instead of keeping the earlier effect.
  EXPECT_EQ(refused.body["rack"]["slots"][0]["loaded"], false);
}

TEST_F(FxRoutesHttp, OpeningAProjectBringsItsRackBack) {
  BackendProcess be(env(), free_port());
  ASSERT_TRUE(be.wait_ready()) << be.err();
  port = be.port();
  // A project may only name plug-ins the scanner has listed.
  Answer scanned = post("/api/plugins/scan", Json::object());
  ASSERT_EQ(scanned.status, 200) << scanned.body;

  const fs::path project = base / "project";
  fs::create_directories(project);
  // The sample does not exist, and the project still has to open with its rack.
  std::ofstream(project / "Keys.sfz") << "<region> sample=missing.wav\n";
  Json fx_slot = {{"plugin_path", fx.string()}, {"parameters", {{"mix", 0.25}}}, {"bypass", true}};
  Json stray = {{"plugin_path", outside.string()}};
  Json sidecar = {{"project_name", "Keys"},
                  {"regions", Json::array()},
                  {"fx_rack", {{"tail_ms", 1500}, {"input_gain_db", -6}, {"slots", {fx_slot, stray}}}}};
  std::ofstream(project / "autosampler.json") << to_json_text(sidecar, JsonStyle::Http);

  Answer opened = get("/api/project/load?sfz_path=" + (project / "Keys.sfz").string());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json& rack = opened.body["fx_rack"];
  EXPECT_EQ(rack["tail_ms"], 1500);
  EXPECT_EQ(rack["input_gain_db"], -6.0);
  EXPECT_EQ(rack["slots"][0]["loaded"], true);
  EXPECT_EQ(rack["slots"][0]["bypass"], true);
  EXPECT_EQ(rack["slots"][1]["loaded"], false);
  ASSERT_EQ(opened.body["fx_errors"].size(), 1u) << opened.body["fx_errors"];
  // Searching with rfind from position 0 can match only at the start, so this checks a prefix.
  // Slots are numbered from zero, so the second entry is reported as Slot 1.
  EXPECT_EQ(opened.body["fx_errors"][0].get<std::string>().rfind("Slot 1 (" + outside.filename().string() + "): ", 0),
            0u);
  EXPECT_NE(opened.body["fx_errors"][0].get<std::string>().find("outside the plug-in folders"), std::string::npos);

  // The restored plug-in is the rack's own: its parameters answer.
  Answer params = get("/api/fx/parameters?slot_index=0");
  ASSERT_EQ(params.status, 200) << params.body;
  // Stays null when no parameter is called mix, and the is_number check then ends the test before
  // the value is read.
  Json mix;
  for (const auto& p : params.body["parameters"])
    if (p.value("name", "") == "mix") mix = p["value"];
  ASSERT_TRUE(mix.is_number()) << params.body;
  EXPECT_NEAR(mix.get<double>(), 0.25, 1e-6);
}

}  // namespace
}  // namespace qm::plugins
