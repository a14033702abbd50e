// The hardware sampling stream end to end: the built backend over HTTP, its
// real capture worker playing qm-hwsynth on the JACK server's dummy backend.
// A run relays the worker and lands its takes; one capture at a time; the
// cancel route, a departing client, a killed worker and a stopping backend
// each leave no worker behind and the instrument silenced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../http/http_backend_process.hpp"
#include "../../http/http_stream_reader.hpp"
#include "../../http/http_test_client.hpp"
#include "../../host_control/host_control_support.hpp"
#include "../../sampling/plugin_scratch.hpp"
#include "common/json_text.hpp"
#include "tests/common/proc_scan.hpp"
#include "tests/tools/hwsynth_process.hpp"
#include "tests/tools/wav_pitch.hpp"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;
using qm::testing::HttpStreamReader;
using qm::testing::sse_events;
using qm::testtools::HwSynth;
using qm::testtools::SynthEvent;

const std::string kToken = "hardware-stream-token";

// The live capture workers (not the panic runs) of one backend.
std::vector<pid_t> capture_workers(const std::string& runtime_id) {
  return qm::test::processes_with_arguments({std::string("--qm-worker\0hardware_capture", 28),
                                             std::string("--mode\0capture", 14), "--qm-runtime=" + runtime_id});
}

// Whether the all-channel panic (pedals, sound and notes off on every
// channel) arrived in one piece from event `from` on.
bool panic_after(const std::vector<SynthEvent>& events, std::size_t from) {
  std::vector<std::vector<int>> panic;
  for (int c = 0; c < 16; ++c)
    for (int ctl : {64, 66, 67, 123, 120}) panic.push_back({0xB0 | c, ctl, 0});
  for (std::size_t i = from; i + panic.size() <= events.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < panic.size() && all; ++k) all = events[i + k].bytes == panic[k];
    if (all) return true;
  }
  return false;
}

bool eventually_panicked(const HwSynth& synth, std::size_t from) {
  return sampling::testing::eventually([&] { return panic_after(synth.events(), from); }, 15s);
}

// Every WAV under `folder` under its real name opens and holds audio.
void expect_only_whole_takes(const fs::path& folder) {
  if (!fs::exists(folder)) return;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() != ".wav" || e.path().filename().string().front() == '.') continue;
    SF_INFO info{};
    SNDFILE* f = sf_open(e.path().c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << e.path();
    if (f == nullptr) continue;
    EXPECT_GT(info.frames, 0) << e.path();
    sf_close(f);
  }
}

class HardwareStreamE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm::testing::jack_running()) {
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs a running JACK server";
      GTEST_SKIP() << "no JACK server runs";
    }
    root_ = qm::testing::plugin_scratch_base() / ("hardware_stream_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(data_.path());
    runtime_id_ = "hwstream" + std::to_string(::getpid());
    be_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", data_.path().string()},
                                           {"QM_RUNTIME_ID", runtime_id_}},
        free_port());
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
  }
  void TearDown() override {
    if (be_) {
      http_request(be_->port(), "POST", "/api/shutdown", {{"Authorization", "Bearer " + kToken}});
      be_->wait_exit(15s);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(be_->port(), "POST", target,
                        {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                        to_json_text(body, JsonStyle::Protocol));
  }
  Json request(const HwSynth& synth, int start, int end, std::vector<int> velocities, double sustain = 0.4) const {
    return Json{{"output_dir", (root_ / "out").string()},
                {"project_name", "Rig"},
                {"sample_rate", 48000},
                {"sustain_time", sustain},
                {"release_time", 0.3},
                {"trim_silence", false},
                {"trim_threshold", -60.0},
                {"start_note", start},
                {"end_note", end},
                {"step_size", 7},
                {"velocities", velocities},
                {"hardware",
                 {{"midi_port_name", synth.midi_in()},
                  {"input_device_name", synth.name()},
                  {"note_gap_ms", 100},
                  {"patch_settle_ms", 50}}}};
  }
  // A run long enough to act on while it records.
  Json long_request(const HwSynth& synth) const { return request(synth, 48, 83, {100}, 1.0); }
  std::unique_ptr<HttpStreamReader> stream(const Json& body) {
    return std::make_unique<HttpStreamReader>(be_->port(), kToken, "/api/sample/hardware", body);
  }
  bool no_worker_left() {
    return sampling::testing::eventually([&] { return capture_workers(runtime_id_).empty(); }, 15s);
  }

  sampling::testing::ScratchDir data_;
  fs::path root_;
  std::string runtime_id_;
  std::unique_ptr<BackendProcess> be_;
};

TEST_F(HardwareStreamE2E, ARunIsRelayedAndLandsItsTakesWhileASecondIsRefused) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100", "--level", "1.5"});
  auto run = stream(request(synth, 57, 64, {60, 120}));
  ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();

  const auto refused = post("/api/sample/hardware", request(synth, 57, 64, {60}));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(sse_events(refused.body),
            (std::vector<Json>{{{"type", "error"}, {"error", "A hardware capture is already running."}}}));

  run->read_to_end();
  const auto events = run->events();
  ASSERT_FALSE(events.empty()) << run->seen();
  std::vector<std::string> logs;
  std::vector<Json> progress;
  for (const Json& e : events) {
    if (e["type"] == "log") {
      EXPECT_EQ(e.size(), 2u) << e.dump();  // the message only: no stage
      logs.push_back(e["message"]);
    }
    if (e["type"] == "progress") progress.push_back(e);
  }
  // The start-up announcements are relayed too, up to the ready line.
  EXPECT_GE(logs.size(), 5u);
  EXPECT_NE(
      std::find(logs.begin(), logs.end(),
                "MIDI out '" + synth.midi_in() + "' ch 1 \u2192 input '" + synth.name() + "' @ 48000 Hz. 4 samples."),
      logs.end())
      << run->body();
  ASSERT_EQ(progress.size(), 4u) << run->body();
  for (std::size_t i = 0; i < progress.size(); ++i) {
    std::vector<std::string> keys;
    for (auto& [k, v] : progress[i].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"type", "current", "total", "note_name", "velocity", "peak_db", "clipped"}));
    EXPECT_EQ(progress[i]["current"], i + 1);
    EXPECT_EQ(progress[i]["total"], 4);
    // The synth peaks at 1.5 for velocity 127: the loud layer clips.
    EXPECT_EQ(progress[i]["clipped"], progress[i]["velocity"] == 120) << progress[i].dump();
  }
  EXPECT_EQ(progress[0]["note_name"], "A3");

  const Json& done = events.back();
  ASSERT_EQ(done["type"], "complete") << run->body() << be_->err();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "complete"; }), 1);
  EXPECT_EQ(done["cancelled"], false);
  ASSERT_EQ(done["regions"].size(), 4u);
  for (const Json& region : done["regions"]) {
    const int root = region["pitch_keycenter"];
    const double expected = 440.0 * std::pow(2.0, (root - 69) / 12.0);
    EXPECT_NEAR(qm::testtools::wav_pitch_hz(region["absolute_path"].get<std::string>()), expected,
                expected * qm::testtools::TAKE_PITCH_TOLERANCE)
        << region.dump();
  }
  // The worker's standard error reached the backend's log, marked.
  EXPECT_NE(be_->err().find("[HARDWARE WORKER] "), std::string::npos);
  EXPECT_TRUE(no_worker_left());

  const auto idle = post("/api/sample/hardware/cancel", Json::object());
  EXPECT_EQ(idle.status, 409) << idle.body;
  EXPECT_EQ(parse_json(idle.body), (Json{{"detail", "No hardware capture is running."}}));
}

TEST_F(HardwareStreamE2E, TheCancelRouteEndsTheRunAsCancelled) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  auto run = stream(long_request(synth));
  ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();
  const auto reply = post("/api/sample/hardware/cancel", Json::object());
  EXPECT_EQ(parse_json(reply.body), (Json{{"ok", true}}));
  run->read_to_end();
  const auto events = run->events();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "complete") << run->body();
  EXPECT_EQ(events.back()["cancelled"], true);
  EXPECT_LT(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "progress"; }), 6);
  EXPECT_TRUE(no_worker_left());
  expect_only_whole_takes(root_ / "out");
}

TEST_F(HardwareStreamE2E, ADepartingClientStopsTheWorkerAndFreesTheSlot) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  {
    auto run = stream(long_request(synth));
    ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();
    ASSERT_EQ(capture_workers(runtime_id_).size(), 1u);
    const std::size_t before = synth.events().size();
    run->close();
    // The next event the stream writes finds the client gone; the worker
    // gets the cancel line and silences the instrument as it ends.
    EXPECT_TRUE(no_worker_left()) << be_->err();
    EXPECT_TRUE(eventually_panicked(synth, before));
  }
  expect_only_whole_takes(root_ / "out");
  // The slot is free once the stream has reaped its worker.
  EXPECT_TRUE(sampling::testing::eventually(
      [&] { return post("/api/sample/hardware/cancel", Json::object()).status == 409; }, 15s));
  auto again = post("/api/sample/hardware", request(synth, 60, 60, {100}));
  const auto events = sse_events(again.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "complete") << again.body;
}

// A take sends nothing while it records: the departed client is noticed
// between lines, so the capture stops well inside the take (8 s) instead
// of at the next event, and what was taken before stays mapped.
TEST_F(HardwareStreamE2E, AClientLeavingDuringALongTakeStopsItAtOnceAndKeepsTheTakesBefore) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  {
    auto run = stream(request(synth, 48, 55, {100}, 8.0));
    ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();
    std::this_thread::sleep_for(300ms);  // the second take records
    const std::size_t before = synth.events().size();
    run->close();
    EXPECT_TRUE(sampling::testing::eventually([&] { return capture_workers(runtime_id_).empty(); }, 3s)) << be_->err();
    EXPECT_TRUE(eventually_panicked(synth, before));
  }
  expect_only_whole_takes(root_ / "out");
  std::vector<fs::path> instruments;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "out"))
    if (e.path().extension() == ".sfz") instruments.push_back(e.path());
  ASSERT_EQ(instruments.size(), 1u);
  std::ifstream in(instruments[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("pitch_keycenter=48"), std::string::npos) << text;
}

TEST_F(HardwareStreamE2E, AKilledWorkerIsReportedFromItsLastWordsAndTheInstrumentSilenced) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  auto run = stream(long_request(synth));
  ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();
  const auto pids = capture_workers(runtime_id_);
  ASSERT_EQ(pids.size(), 1u);
  const std::size_t before = synth.events().size();
  ::kill(pids[0], SIGKILL);
  run->read_to_end();
  const auto events = run->events();
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  ASSERT_EQ(last["type"], "error") << run->body();
  const std::string text = last["error"];
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), 800u);
  // The worker wrote its steps to standard error as it went: the message
  // quotes them rather than the bare exit.
  EXPECT_EQ(text.rfind("Hardware worker exited", 0), std::string::npos) << text;
  EXPECT_NE(be_->err().find(text.substr(text.rfind('\n') + 1)), std::string::npos) << text;
  // The killed worker could not silence the synth itself: the panic run did.
  EXPECT_TRUE(eventually_panicked(synth, before));
  EXPECT_TRUE(no_worker_left());
  expect_only_whole_takes(root_ / "out");
}

TEST_F(HardwareStreamE2E, AStoppingBackendTakesTheWorkerWithIt) {
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  auto run = stream(long_request(synth));
  ASSERT_TRUE(run->read_until("\"type\": \"progress\"")) << run->seen() << be_->err();
  const auto pids = capture_workers(runtime_id_);
  ASSERT_EQ(pids.size(), 1u);
  const std::size_t before = synth.events().size();
  http_request(be_->port(), "POST", "/api/shutdown", {{"Authorization", "Bearer " + kToken}});
  EXPECT_TRUE(be_->wait_exit(20s).has_value());
  EXPECT_TRUE(no_worker_left());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[0])));
  EXPECT_TRUE(eventually_panicked(synth, before));
  expect_only_whole_takes(root_ / "out");
  be_.reset();
}

}  // namespace
}  // namespace qm::api
