// Plug-in selection end to end: the built backend over HTTP, real live
// workers on copies of the test synth in a plug-in search folder, the JACK
// server's dummy backend. Loading, meters, the no-op, parking and reuse,
// a forced restart that carries the plug-in's state, the restart route,
// refused paths and a non-finite gain.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "../sampling/live/live_backend_support.hpp"
#include "plugins/fx_rack/restore_refusal.hpp"

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::http_request;

class SelectE2E : public testing::LiveBackendTest {
 protected:
  SelectE2E() : LiveBackendTest("hostsel") {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    a_ = copy_test_synth(root_ / "search" / "a");
    b_ = copy_test_synth(root_ / "search" / "b");
    // The data folder is listed as a search folder too: a plug-in unpacked
    // there must still be refused, for being in the data folder.
    copy_test_synth(data_.path() / "Unpacked");
    start_backend({root_ / "search", data_.path()});
  }
  // The loudest meter reading while a note sounds.
  double note_peak() {
    post_json("/api/plugins/note-on", Json{{"note", 69}, {"velocity", 127}});
    double peak = 0.0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
      peak = std::max(peak, plugin_status()["meter"]["left"].get<double>());
      std::this_thread::sleep_for(20ms);
    }
    post_json("/api/plugins/note-off", Json{{"note", 69}});
    std::this_thread::sleep_for(400ms);
    return peak;
  }

  std::string a_, b_;
};

TEST_F(SelectE2E, SelectionReusesParksRestartsAndRefuses) {
  Json reply = post_json("/api/plugins/select", Json{{"path", a_}});
  EXPECT_TRUE(reply["state"] == "loading" || reply["state"] == "ready") << reply.dump();
  ASSERT_TRUE(ready_with(a_)) << plugin_status().dump() << be_->out();
  const double full = note_peak();
  EXPECT_GT(full, 0.05) << "the meters follow the note";

  EXPECT_EQ(post_json("/api/plugins/select", Json{{"path", a_}}),
            Json::parse(R"({"status": "success", "state": "ready"})"));

  post_json("/api/plugins/select", Json{{"path", b_}});
  ASSERT_TRUE(ready_with(b_)) << plugin_status().dump();
  EXPECT_NE(be_->out().find("[PLUGIN CACHE] parked qm-test-synth.vst3 (1/1)"), std::string::npos) << be_->out();

  reply = post_json("/api/plugins/select", Json{{"path", a_}});
  ASSERT_TRUE(ready_with(a_));
  EXPECT_NE(be_->out().find("[PLUGIN CACHE] hit: qm-test-synth.vst3 (parked "), std::string::npos) << be_->out();

  // Volume down through the controller; a forced restart carries it over.
  post_json("/api/plugins/control-change", Json{{"control", 7}, {"value", 32}});
  std::this_thread::sleep_for(300ms);
  const double quiet = note_peak();
  EXPECT_LT(quiet, full * 0.5);
  post_json("/api/plugins/select", Json{{"path", a_}, {"force_restart", true}});
  ASSERT_TRUE(ready_with(a_));
  EXPECT_NE(be_->out().find("[PluginHost] state restore sent"), std::string::npos) << be_->out();
  std::this_thread::sleep_for(300ms);
  const double restored = note_peak();
  EXPECT_NEAR(restored, quiet, quiet * 0.3);

  // The restart route starts afresh, without a held state.
  EXPECT_EQ(post_json("/api/plugins/restart", Json::object()),
            Json::parse(R"({"status": "success", "message": "Plugin host restarted"})"));
  ASSERT_TRUE(ready_with(a_));
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(note_peak(), full, full * 0.3);

  // Refusals, before any worker is touched: each names the rule that
  // failed, and the loaded instrument stays loaded and ready.
  const std::string prefix = "The plug-in was not loaded: ";
  const std::string elsewhere = copy_test_synth(root_ / "elsewhere");
  const std::string missing = (root_ / "search" / "a" / "Gone.vst3").string();
  const std::string text_file = (root_ / "search" / "notes.txt").string();
  std::ofstream(text_file) << "not a plug-in";
  struct Refusal {
    std::string path;
    int status;
    std::string detail;
  };
  // Effects: a bundle of one, and the effect class of a bundle that holds
  // instruments too (named by its id as the catalogue lists it).
  const std::string effect = copy_test_synth(root_ / "search" / "fx", QM_TEST_FX_BUNDLE);
  const std::string contract = copy_test_synth(root_ / "search" / "contract", QM_TEST_CONTRACT_BUNDLE);
  const std::string effect_class = contract + "|class=51A1C0DEC0A7AC759A1B2C3D00000001";
  const std::string not_instrument = "), not an instrument. Load it in an FX slot instead.";
  const std::vector<Refusal> refusals{
      {effect, 400, prefix + "\"QM Test FX\" is an effect (Fx|Delay" + not_instrument},
      {effect_class, 400, prefix + "\"QM Contract FX\" is an effect (Fx|Delay" + not_instrument},
      {elsewhere, 400, prefix + plugins::OUTSIDE_SEARCH_FOLDERS_REASON},
      {(data_.path() / "Unpacked" / fs::path(QM_TEST_SYNTH_BUNDLE).filename()).string(), 400,
       prefix + plugins::INSIDE_DATA_FOLDER_REASON},
      {missing, 404, prefix + "there is no file at " + missing},
      {text_file, 400, prefix + "Only .vst3 and .component plug-ins can be loaded: " + text_file},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    const auto refused = post("/api/plugins/select", Json{{"path", c.path}});
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(parse_json(refused.body)["detail"], c.detail);
    const Json status = plugin_status();
    EXPECT_EQ(status["state"], "ready") << status.dump();
    EXPECT_EQ(status["path"], a_) << status.dump();
  }
  EXPECT_NEAR(note_peak(), full, full * 0.3) << "the instrument still plays";

  auto r = http_request(be_->port(), "POST", "/api/plugins/gain",
                        {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                        R"({"gain_db": NaN})");
  EXPECT_EQ(r.status, 422) << r.body;

  // An empty selection stops the worker.
  EXPECT_EQ(post_json("/api/plugins/select", Json{{"path", ""}}), Json::parse(R"({"status": "success"})"));
  EXPECT_EQ(plugin_status()["state"], "idle");
  EXPECT_EQ(http_request(be_->port(), "POST", "/api/plugins/note-on",
                         {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                         R"({"note": 60})")
                .status,
            409);
}

// The live worker of `backend` whose command line names `plugin`, or -1.
pid_t live_worker_of(pid_t backend, const std::string& plugin) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != backend) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find("--qm-worker") != std::string::npos && args.find(plugin) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The live plug-in workers of `backend`, current and standby.
std::size_t live_workers_of(pid_t backend) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != backend || state == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    n += args.find(std::string("--qm-worker\0plugin_host", 23)) != std::string::npos;
  }
  return n;
}

TEST_F(SelectE2E, TheFirstSelectionKeepsItsOwnNewStandbyWorker) {
  // Prewarm is off here: the first selection starts the worker and one
  // standby replacement, and neither is swept as an orphan.
  post_json("/api/plugins/select", Json{{"path", a_}});
  ASSERT_TRUE(ready_with(a_)) << plugin_status().dump() << be_->out();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(be_->out().find("Cleaning up orphaned plugin host worker process"), std::string::npos) << be_->out();
  EXPECT_EQ(live_workers_of(be_->pid()), 2u) << be_->out();
}

TEST_F(SelectE2E, AnEditorThatCannotOpenLeavesTheInstrumentReady) {
  post_json("/api/plugins/select", Json{{"path", a_}});
  ASSERT_TRUE(ready_with(a_)) << plugin_status().dump() << be_->out();
  const auto opened = post("/api/plugins/open-editor", Json{{"path", a_}});
  EXPECT_EQ(opened.status, 409) << opened.body;
  EXPECT_EQ(parse_json(opened.body)["detail"].get<std::string>().rfind("Plugin editor failed: ", 0), 0u) << opened.body;
  std::this_thread::sleep_for(1s);
  const Json status = plugin_status();
  EXPECT_EQ(status["state"], "ready") << status.dump();
  EXPECT_EQ(status["path"], a_) << status.dump();
  EXPECT_GT(note_peak(), 0.05) << "the instrument still plays";
}

// What a player sends a ready instrument besides its notes: each is a 200,
// and the test client holds each answer to the schema /openapi.json gives it.
TEST_F(SelectE2E, ThePlayingRoutesOfAReadyInstrumentAnswer) {
  post_json("/api/plugins/select", Json{{"path", a_}});
  ASSERT_TRUE(ready_with(a_)) << plugin_status().dump() << be_->out();
  const std::pair<const char*, Json> rows[] = {
      {"/api/plugins/keyswitch-hold", Json{{"notes", Json::array({24})}}},
      {"/api/plugins/retrigger", Json{{"note", 60}}},
      {"/api/plugins/keyswitch-hold", Json{{"notes", Json::array()}}},
      {"/api/plugins/monitor", Json{{"enabled", false}}},
      {"/api/plugins/monitor", Json{{"enabled", true}}},
      {"/api/plugins/panic", Json::object()},
  };
  for (const auto& [path, body] : rows) {
    const auto reply = post(path, body);
    EXPECT_EQ(reply.status, 200) << path << " " << body.dump() << ": " << reply.body;
  }
  EXPECT_EQ(plugin_status()["state"], "ready");
}

TEST_F(SelectE2E, AKilledWorkerIsNamedAndNotBlamedOnThePlugin) {
  post_json("/api/plugins/select", Json{{"path", b_}});
  ASSERT_TRUE(ready_with(b_)) << plugin_status().dump() << be_->out();
  const pid_t worker = live_worker_of(be_->pid(), b_);
  ASSERT_GT(worker, 0) << "no live worker names " << b_;
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return plugin_status()["state"] == "error"; }, 20s)) << be_->out();
  const std::string error = plugin_status()["error"];
  EXPECT_EQ(error.rfind("The plug-in host was ended from outside after loading (signal 9, SIGKILL).", 0), 0u) << error;
  std::this_thread::sleep_for(500ms);
  auto r = http_request(be_->port(), "GET", "/api/plugins", auth());
  const Json listed = parse_json(r.body);
  for (const Json& p : listed["plugins"])
    if (p["path"] == b_) {
      EXPECT_EQ(p["blacklisted"], false) << p.dump();
    }
}

TEST_F(SelectE2E, AWorkerThatCrashesIsListedAsBlacklistedWithItsError) {
  post_json("/api/plugins/select", Json{{"path", a_}});
  ASSERT_TRUE(ready_with(a_)) << plugin_status().dump() << be_->out();
  const pid_t worker = live_worker_of(be_->pid(), a_);
  ASSERT_GT(worker, 0) << "no live worker names " << a_;
  ASSERT_EQ(::kill(worker, SIGABRT), 0);

  Json listed;
  const bool recorded = testing::eventually(
      [&] {
        auto r = http_request(be_->port(), "GET", "/api/plugins", auth());
        if (r.status != 200) return false;
        const Json body = parse_json(r.body);
        for (const Json& p : body["plugins"]) {
          if (p["path"] == a_ && p["blacklisted"] == true) {
            listed = p;
            return true;
          }
        }
        return false;
      },
      20s);
  ASSERT_TRUE(recorded) << be_->out();
  const std::string error = listed["blacklist_error"].get<std::string>();
  EXPECT_EQ(error.rfind("The plug-in crashed after loading (signal 6, SIGABRT).", 0), 0u) << listed.dump();
  EXPECT_EQ(plugin_status()["state"], "error") << plugin_status().dump();
  // The other copy of the same plug-in is not blamed.
  auto r = http_request(be_->port(), "GET", "/api/plugins", auth());
  const Json body = parse_json(r.body);
  for (const Json& p : body["plugins"])
    if (p["path"] == b_) {
      EXPECT_EQ(p["blacklisted"], false) << p.dump();
    }
}

}  // namespace
}  // namespace qm::sampling
