// The readiness routes end to end: the built backend over HTTP, the real
// hardware capture worker playing qm-hwsynth, and the real live worker and
// preflight worker on a copy of the test synth, all on the JACK server's
// dummy backend.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../sampling/live/live_backend_support.hpp"
#include "tests/tools/hwsynth_process.hpp"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testtools::HwSynth;

class ReadinessE2E : public sampling::testing::LiveBackendTest {
 protected:
  ReadinessE2E() : LiveBackendTest("readiness") {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    start_backend({root_ / "search"});
  }
  // Copies the test synth into the search folder and loads it live.
  void select_synth() {
    plugin_ = copy_test_synth(root_ / "search");
    post("/api/plugins/select", Json{{"path", plugin_}});
    ASSERT_TRUE(ready_with(plugin_)) << be_->out();
  }
  Json preflight_request(Json changes = Json::object()) {
    Json body{{"path", plugin_},
              {"sample_rate", 48000},
              {"blocksize", 256},
              {"project_name", "Pre"},
              {"output_dir", (root_ / "out").string()},
              {"range_start", 48},
              {"range_end", 72},
              {"sample_every", 12},
              {"velocity_layers", 1},
              {"round_robin", 1},
              {"sustain_seconds", 1.0},
              {"release_seconds", 0.5},
              {"one_shot", false},
              {"auto_loop_mode", "None"},
              {"input_gain_db", 0.0}};
    for (auto& [k, v] : changes.items()) body[k] = v;
    return body;
  }

  std::string plugin_;
};

std::string status_and_message(const Json& section) {
  return section["status"].get<std::string>() + " | " + section["message"].get<std::string>();
}

TEST_F(ReadinessE2E, TestNoteAndPanicPlayTheInstrument) {
  HwSynth synth({"--delay-ms", "20", "--release-ms", "50"});
  // The note-on frame is extrapolated from the wall clock since the last
  // block, which is exact on a device that keeps real time. The dummy JACK
  // driver does not when the machine is loaded: a stalled cycle leaves the
  // audio timeline behind the clock and the latency reads short. A wrong
  // reference point misses the window every time, a stall only now and then.
  // A long stall may even hold the note back past the onset search, so that
  // the take shows no onset at all: that attempt is one more stalled one.
  const double period_ms = 256.0 / 48.0;
  const double low = 20.0 - period_ms - 0.5, high = 20.0 + 2 * period_ms;
  Json note;
  std::string attempts;
  bool within = false;
  for (int attempt = 0; attempt < 6 && !within; ++attempt) {
    note = post_json("/api/hardware/test-note",
                     Json{{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}});
    ASSERT_EQ(note["success"], true) << note.dump() << be_->out();
    EXPECT_EQ(note["midi_port_name"], synth.midi_in());
    const Json& latency = note["measured_latency_ms"];
    attempts += " " + latency.dump();
    within = latency.is_number() && latency.get<double>() >= low && latency.get<double>() <= high;
  }
  EXPECT_TRUE(within) << "latencies (ms) of the attempts:" << attempts << ", wanted " << low << " to " << high << "\n"
                      << note.dump();

  const std::size_t before = synth.wait_events(1).size();
  EXPECT_EQ(post_json("/api/hardware/panic", Json{{"midi_port_name", synth.midi_in()}}), (Json{{"ok", true}}));
  // The answer comes once the worker sent them; on a loaded audio server the
  // cycles that carry them to the synth may come seconds later.
  const auto events = synth.wait_events(before + 80, 30s);
  ASSERT_EQ(events.size(), before + 80);
  for (std::size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i].bytes[0] & 0xF0, 0xB0);

  // No port named, none chosen: a refusal with the reason, not a 200.
  const auto empty = post("/api/hardware/panic", Json::object());
  EXPECT_GE(empty.status, 400) << empty.body;
  EXPECT_NE(empty.status, 500) << empty.body;
  EXPECT_FALSE(parse_json(empty.body)["detail"].get<std::string>().empty()) << empty.body;
  EXPECT_NE(be_->out().find("[HARDWARE WORKER] "), std::string::npos);
}

// Each listed input channel takes a track of the whole take: a list longer
// than the device has inputs, short or long (read packed on its way to the
// worker), is refused before the worker plays a note or lays out a take.
TEST_F(ReadinessE2E, AChannelListLongerThanTheDeviceHasInputsIsRefused) {
  HwSynth synth;
  for (const std::size_t listed : {std::size_t{3}, std::size_t{300}, std::size_t{100000}}) {
    SCOPED_TRACE(listed);
    const auto reply = post("/api/hardware/test-note", Json{{"midi_port_name", synth.midi_in()},
                                                            {"input_device_name", synth.name()},
                                                            {"input_channels", std::vector<int>(listed, 1)}});
    ASSERT_EQ(reply.status, 422) << reply.body << be_->out();
    EXPECT_EQ(parse_json(reply.body)["detail"], "input_channels lists " + std::to_string(listed) +
                                                    " channels, more than the 2 input channel(s) of '" + synth.name() +
                                                    "'.");
  }
  EXPECT_TRUE(synth.events().empty());
}

TEST_F(ReadinessE2E, HardwarePreflightRefusesLegatoWithoutAWorker) {
  const Json body{{"output_dir", (root_ / "out").string()},
                  {"project_name", "Hw"},
                  {"sample_rate", 48000},
                  {"sustain_time", 1.0},
                  {"release_time", 0.5},
                  {"trim_silence", false},
                  {"trim_threshold", -60.0},
                  {"start_note", 60},
                  {"end_note", 62},
                  {"step_size", 1},
                  {"velocities", {100}},
                  {"capture_legato_down", true},
                  {"hardware", {{"midi_port_name", "nowhere"}}}};
  const Json r = post_json("/api/hardware/preflight", body);
  EXPECT_EQ(r["status"], "Not Ready");
  EXPECT_EQ(r["checks"].size(), 1u);
  EXPECT_EQ(
      r["checks"]["config"]["message"].get<std::string>().rfind("Legato capture is not available for hardware", 0), 0u);
  EXPECT_EQ(be_->out().find("[PROJECT FILES]"), std::string::npos);

  auto missing = post("/api/hardware/preflight", Json{{"output_dir", "/x"}});
  EXPECT_EQ(missing.status, 422);
}

TEST_F(ReadinessE2E, HardwarePreflightChecksTheRigForThePlan) {
  HwSynth synth({"--delay-ms", "10", "--release-ms", "50"});
  const Json body{{"output_dir", (root_ / "out").string()},
                  {"project_name", "Hw"},
                  {"sample_rate", 48000},
                  {"sustain_time", 0.5},
                  {"release_time", 0.2},
                  {"trim_silence", false},
                  {"trim_threshold", -60.0},
                  {"start_note", 60},
                  {"end_note", 62},
                  {"step_size", 1},
                  {"velocities", {100}},
                  {"hardware", {{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}}}};
  const Json r = post_json("/api/hardware/preflight", body);
  ASSERT_TRUE(r.contains("checks")) << r.dump();
  // One velocity and no round robins: the worker has nothing to say about
  // either, so those two checks stay out of its report.
  EXPECT_EQ(r["status"], "Ready to Sample") << r.dump(1);
  for (const char* key :
       {"midi_out", "audio_input", "midi_signal", "levels", "latency", "decay_tail", "config", "output"})
    EXPECT_TRUE(r["checks"].contains(key)) << key << " " << r.dump(1);
  EXPECT_EQ(r["checks"]["config"]["message"].get<std::string>().rfind("3 samples", 0), 0u) << r.dump(1);
  EXPECT_EQ(r["checks"]["midi_out"]["status"], "Passed") << r.dump(1);
  EXPECT_EQ(r["checks"]["midi_signal"]["status"], "Passed") << r.dump(1);
}

TEST_F(ReadinessE2E, PreflightOfAHealthyRunRendersOneNoteAndLeavesNothing) {
  select_synth();
  Json r;
  for (int attempt = 0; attempt < 5; ++attempt) {  // see the underrun note below
    post("/api/plugins/reset-underruns", Json::object());
    r = post_json("/api/preflight", preflight_request());
    if (r["checks"]["audio_engine"]["details"]["Underruns"] == 0) break;
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : r["checks"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin", "audio_engine", "midi_preview", "levels", "config", "output",
                                            "test_sampling", "export"}));
  EXPECT_EQ(r["status"], "Ready to Sample") << r.dump(1);
  EXPECT_EQ(status_and_message(r["checks"]["test_sampling"]),
            "Passed | 1-Note offline sample generated, verified, and cleaned up.");
  EXPECT_EQ(r["checks"]["audio_engine"]["details"]["Device_Name"], "system");
  EXPECT_EQ(r["checks"]["midi_preview"]["status"], "Passed");
  EXPECT_EQ(r["checks"]["export"]["status"], "Passed");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Samples"});
}

TEST_F(ReadinessE2E, PreflightSectionsForFaultyRequests) {
  select_synth();
  struct Case {
    Json change;
    const char* section;
    std::string expected;
    bool rendered;
  };
  const std::vector<Case> cases = {
      {{{"path", ""}}, "plugin", "Failed | No VST/AU plugin selected.", false},
      {{{"path", (root_ / "search" / "Old.VST").string()}},
       "plugin",
       "Failed | VST2 (.vst) is unsupported by this engine. Select the VST3 or AU version.",
       false},
      {{{"blocksize", 1024}},
       "audio_engine",
       "Warning | High buffer size (1024) results in higher latency (21.3ms).",
       true},
      {{{"range_start", 84}, {"range_end", 36}}, "config", "Failed | Invalid note range: 84 to 36.", true},
      {{{"project_name", "a:b"}}, "output", "Failed | Project name is empty or contains illegal characters.", false},
  };
  for (const Case& c : cases) {
    // The live stream on a loaded machine may miss a block now and then; an
    // underrun counted during the check would take the engine rule first.
    Json r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      post("/api/plugins/reset-underruns", Json::object());
      r = post_json("/api/preflight", preflight_request(c.change));
      if (r["checks"]["audio_engine"]["details"]["Underruns"] == 0) break;
    }
    EXPECT_EQ(status_and_message(r["checks"][c.section]), c.expected) << c.change.dump();
    EXPECT_EQ(r["checks"]["test_sampling"]["status"], c.rendered ? "Passed" : "Failed") << r.dump(1);
    if (std::string(c.section) == "audio_engine") {
      EXPECT_EQ(r["checks"]["audio_engine"]["details"]["Estimated_Latency_ms"], 21.33);
      EXPECT_EQ(r["status"], "Ready with Warnings") << r.dump(1);
    } else {
      EXPECT_EQ(r["status"], "Not Ready");
    }
  }
}

TEST_F(ReadinessE2E, PreflightMakesAMissingFolderAndLeavesAPlantedLinkAlone) {
  select_synth();
  const fs::path fresh = root_ / "fresh" / "deeper";
  Json r = post_json("/api/preflight", preflight_request({{"output_dir", fresh.string()}}));
  EXPECT_EQ(r["checks"]["output"]["status"], "Passed") << r.dump(1);
  EXPECT_TRUE(fs::is_directory(fresh / "Samples"));

  const fs::path planted = root_ / "planted";
  fs::create_directories(planted);
  const fs::path target = root_ / "precious.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, planted / ".preflight_write_test");
  r = post_json("/api/preflight", preflight_request({{"output_dir", planted.string()}}));
  EXPECT_EQ(r["checks"]["output"]["status"], "Passed") << r.dump(1);
  EXPECT_EQ(sampling::testing::read_all(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(planted / ".preflight_write_test"));
}

}  // namespace
}  // namespace qm::api
