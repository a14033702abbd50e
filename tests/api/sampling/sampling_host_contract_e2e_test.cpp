// The host-contract bundle's instrument selected and sampled on every
// sampling road over HTTP: the built backend, its live worker and the
// worker processes of each road on the JACK server. The plug-in calls back
// into every host interface from every entry point and, in whatever process
// hosts it, logs each interface it found or missed (contract_log.hpp): no
// road may leave one missing where the contract promises it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../../http/http_stream_reader.hpp"
#include "../../sampling/live/live_backend_support.hpp"
#include "contract_log.hpp"

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::sse_events;

const char* const ROADS[] = {"/api/sample", "/api/sample/offline-live", "/api/sample/realtime", "/api/sample/legato"};

class HostContractSamplingE2E : public testing::LiveBackendTest {
 protected:
  HostContractSamplingE2E() : LiveBackendTest("contract") {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    bundle_ = copy_test_synth(root_ / "search", QM_TEST_CONTRACT_BUNDLE);
    reports_ = root_ / "reports";
    fs::create_directories(reports_);
    std::ofstream(data_.path() / "plugin_search_paths.json") << "[\"" << (root_ / "search").string() << "\"]";
    be_ = std::make_unique<qm::testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", token_},
                                           {"QUILLMERE_USER_DATA", data_.path().string()},
                                           {"QM_RUNTIME_ID", stem_ + std::to_string(::getpid())},
                                           {"QM_TEST_CONTRACT_REPORT", reports_.string()}},
        qm::testing::free_port());
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
  }

  // The synth's class path, as the catalogue lists it.
  std::string synth_path() {
    const auto r = qm::testing::http_request(be_->port(), "GET", "/api/plugins", auth());
    const Json listed = parse_json(r.body);
    for (const auto& p : listed["plugins"])
      if (p.value("name", "") == "QM Contract Synth") return p["path"].get<std::string>();
    ADD_FAILURE() << "the synth is not listed: " << r.body;
    return {};
  }

  // Every line any process hosting the plug-in reported.
  std::set<std::string> reported() const {
    std::set<std::string> lines;
    for (const auto& f : fs::directory_iterator(reports_)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    return lines;
  }

  Json sample(const std::string& path, const std::string& road, int project) {
    const bool legato = road == "/api/sample/legato";
    const Json common{{"path", path},
                      {"output_dir", (root_ / "out").string()},
                      {"project_name", "C" + std::to_string(project)},
                      {"velocities", {100}},
                      {"sample_rate", 48000},
                      {"release_time", 0.1}};
    Json body = common;
    if (legato) {
      body["direction"] = "up";
      body["pairs"] = {{{"source", 58}, {"target", 60}}};
      body["sustain_time"] = 0.8;
    } else {
      body.update(Json{{"start_note", 60},
                       {"end_note", 60},
                       {"step_size", 1},
                       {"sustain_time", 0.5},
                       {"trim_silence", false},
                       {"trim_threshold", -60.0},
                       {"add_release", false}});
    }
    const auto reply = post(road, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    return events.empty() ? Json() : events.back();
  }

  std::string bundle_;
  fs::path reports_;
};

TEST_F(HostContractSamplingE2E, EverySamplingRoadOffersEveryInterfaceBeforeThePluginMayCallIt) {
  const std::string path = synth_path();
  ASSERT_FALSE(path.empty());
  const auto selected = post("/api/plugins/select", Json{{"path", path}, {"sample_rate", 48000}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  ASSERT_TRUE(ready_with(path, 60s)) << plugin_status().dump() << be_->err();
  int project = 0;
  for (const std::string road : ROADS) {
    SCOPED_TRACE(road);
    const Json last = sample(path, road, project++);
    EXPECT_EQ(last["type"], "complete") << last.dump() << be_->err();
    EXPECT_EQ(plugin_status()["state"], "ready") << be_->err();
    for (const std::string& line : reported()) EXPECT_NE(line.rfind("missing ", 0), 0u) << line;
  }
  // Each process that hosted it had the host context and the handler from
  // setComponentState on, and gave its process calls what they need.
  const std::set<std::string> lines = reported();
  for (const char* wanted :
       {"offered host application from initialize", "offered component handler from setComponentState",
        "offered connection from setActive", "offered component handler from notify",
        "offered parameter changes from process", "offered process context from process"})
    EXPECT_EQ(lines.count(wanted), 1u) << wanted;
}

}  // namespace
}  // namespace qm::sampling
