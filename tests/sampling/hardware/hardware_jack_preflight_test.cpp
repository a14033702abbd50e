// The hardware preflight as a worker process against qm-hwsynth: the
// verdict and checks a rig earns, as the synth's switches change it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "hardware_support.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::HwSynth;
using testing::keys_of;
using testing::one_shot;
using testing::panic_bytes;
using testing::WorkerRun;

Json preflight(const HwSynth& synth, Json cfg) {
  cfg["midi_port_name"] = synth.midi_in();
  cfg["input_device_name"] = synth.name();
  const WorkerRun r = one_shot({"--mode", "preflight"}, cfg.dump());
  EXPECT_EQ(r.status, 0) << cfg.dump();
  EXPECT_EQ(r.lines.size(), 1u) << cfg.dump();
  if (r.lines.empty()) return Json::object();
  EXPECT_EQ(keys_of(r.lines.back()), (std::vector<std::string>{"status", "checks"}));
  return r.lines.back();
}

TEST(HardwarePreflightProcess, DefaultsOnAGoodRig) {
  REQUIRE_JACK();
  HwSynth synth;
  const fs::path out = fs::temp_directory_path() / testing::unique_name("qm-preflight-out");
  const Json result = preflight(synth, {{"total_jobs", 219}, {"output_dir", out.string()}});
  fs::remove_all(out);
  EXPECT_EQ(result["status"], "Ready to Sample") << result.dump();
  const Json& checks = result["checks"];
  EXPECT_EQ(keys_of(checks), (std::vector<std::string>{"midi_out", "audio_input", "midi_signal", "levels", "latency",
                                                       "decay_tail", "config", "output"}));
  EXPECT_EQ(checks["midi_out"]["message"], "MIDI output '" + synth.midi_in() + "' open on channel 1.");
  EXPECT_EQ(checks["audio_input"]["message"], "'" + synth.name() + "' open at 48000 Hz.");
  EXPECT_EQ(checks["levels"]["message"], "Level -6.0 dBFS.");  // 0.5 at velocity 127
  EXPECT_EQ(checks["config"]["message"], "219 samples, about 30 min.");
  // Resets, three notes at 127, then one panic.
  const auto evs = synth.wait_events(5 + 6 + 80);
  std::vector<std::vector<int>> expected = {{0xB0, 64, 0}, {0xB0, 66, 0}, {0xB0, 67, 0}, {0xD0, 0}, {0xE0, 0, 64}};
  for (int i = 0; i < 3; ++i) {
    expected.push_back({0x90, 60, 127});
    expected.push_back({0x80, 60, 0});
  }
  for (auto& p : panic_bytes(0, 15)) expected.push_back(p);
  EXPECT_EQ(bytes_of(evs), expected);
}

TEST(HardwarePreflightProcess, WhatTheRigEarns) {
  REQUIRE_JACK();
  // Short test notes; each case names the checks it is about.
  const Json quick = {{"sustain_time", 0.2}, {"test_repeats", 1}};
  struct Case {
    std::vector<std::string> synth;
    Json cfg;
    std::map<std::string, std::string> statuses;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {{"--silent"}, quick, {{"midi_signal", "Failed"}, {"latency", "Failed"}}, "Not Ready"},
      {{"--level", "1.2"}, quick, {{"midi_signal", "Passed"}, {"levels", "Failed"}}, "Not Ready"},
      {{"--level", "0.005"}, quick, {{"levels", "Warning"}}, "Ready with Warnings"},
      {{"--delay-ms", "10,40,10"}, {{"sustain_time", 0.2}}, {{"latency", "Warning"}}, "Ready with Warnings"},
      {{"--delay-ms", "80"}, quick, {{"latency", "Warning"}}, "Ready with Warnings"},
      {{"--release-ms", "-1"}, quick, {{"decay_tail", "Warning"}}, "Ready with Warnings"},
      {{"--level", "0.05"},
       {{"sustain_time", 0.2}, {"test_repeats", 1}, {"velocities", {1, 127}}},
       {{"low_velocity", "Warning"}},
       "Ready with Warnings"},
      {{},
       {{"sustain_time", 0.2}, {"test_repeats", 1}, {"velocities", {0, 64, 127}}, {"round_robins", "2"}},
       {{"low_velocity", "Failed"}, {"round_robin", "Warning"}},
       "Not Ready"},
      {{},
       {{"sustain_time", 0.2}, {"test_repeats", 1}, {"total_jobs", 751}},
       {{"config", "Warning"}},
       "Ready with Warnings"},
      // A test setting that is no number ends the measurement, not the mode.
      {{}, {{"test_note", "C4"}}, {{"midi_signal", "Failed"}}, "Not Ready"},
  };
  for (const auto& c : cases) {
    HwSynth synth(c.synth);
    const Json result = preflight(synth, c.cfg);
    std::string shown = c.cfg.dump();
    for (const auto& s : c.synth) shown += " " + s;
    EXPECT_EQ(result["status"], c.verdict) << shown << "\n" << result.dump();
    for (const auto& [key, status] : c.statuses)
      EXPECT_EQ(result["checks"][key]["status"], status) << shown << " " << key;
    // Whatever the verdict, the instrument was silenced last.
    const auto evs = synth.wait_events(80);
    ASSERT_GE(evs.size(), 80u) << shown;
    EXPECT_EQ(bytes_of(evs, evs.size() - 80), panic_bytes(0, 15)) << shown;
  }
}

TEST(HardwarePreflightProcess, DetailsOfSomeVerdicts) {
  REQUIRE_JACK();
  {
    // The softest layer is played once, after the loud ones, and judged
    // after the latency; velocity 0 in the plan comes first and plays no
    // soft note.
    HwSynth synth;
    const Json result = preflight(synth, {{"sustain_time", 0.2}, {"test_repeats", 1}, {"velocities", {40, 100}}});
    EXPECT_EQ(keys_of(result["checks"]), (std::vector<std::string>{"midi_out", "audio_input", "midi_signal", "levels",
                                                                   "latency", "low_velocity", "decay_tail"}));
    EXPECT_EQ(result["checks"]["low_velocity"]["status"], "Passed");
    EXPECT_EQ(result["checks"]["low_velocity"]["details"]["velocity"], 40);
    std::vector<std::vector<int>> notes;
    for (const auto& ev : synth.wait_events(5 + 4 + 80))
      if ((ev.bytes[0] & 0xF0) == 0x90) notes.push_back(ev.bytes);
    EXPECT_EQ(notes, (std::vector<std::vector<int>>{{0x90, 60, 100}, {0x90, 60, 40}}));
  }
  {
    HwSynth synth({"--silent"});
    const Json result = preflight(synth, {{"sustain_time", 0.2}, {"test_repeats", 1}});
    EXPECT_EQ(result["checks"]["midi_signal"]["message"].get<std::string>().rfind(
                  "No audio came back from the instrument.", 0),
              0u);
    EXPECT_NE(result["checks"]["midi_signal"]["message"].get<std::string>().find(microphone_privacy_hint()),
              std::string::npos);
  }
}

TEST(HardwarePreflightProcess, DevicesThatDoNotOpen) {
  REQUIRE_JACK();
  HwSynth synth;
  // A missing MIDI port: the MIDI check fails with the sender's words, the
  // signal check is skipped, no note is played and no panic sent.
  const WorkerRun no_port = one_shot(
      {"--mode", "preflight"},
      Json({{"midi_port_name", "no such port"}, {"input_device_name", synth.name()}, {"round_robins", 3}}).dump());
  EXPECT_EQ(no_port.status, 0);
  ASSERT_EQ(no_port.lines.size(), 1u);
  const Json& checks = no_port.lines[0]["checks"];
  EXPECT_EQ(no_port.lines[0]["status"], "Not Ready");
  EXPECT_EQ(keys_of(checks), (std::vector<std::string>{"round_robin", "midi_out", "midi_signal"}));
  EXPECT_EQ(checks["midi_out"]["message"].get<std::string>().rfind("MIDI output port 'no such port' not found.", 0),
            0u);
  EXPECT_EQ(checks["midi_signal"], Json({{"status", "Failed"},
                                         {"message", "Skipped \u2014 could not open the devices."},
                                         {"details", Json::object()}}));
  EXPECT_TRUE(synth.wait_events(1, std::chrono::milliseconds(300)).empty());

  // No input device: the audio check carries the resolution's message.
  const WorkerRun no_input = one_shot({"--mode", "preflight"}, "");
  EXPECT_EQ(no_input.status, 0);
  ASSERT_EQ(no_input.lines.size(), 1u);
  EXPECT_EQ(keys_of(no_input.lines[0]["checks"]), (std::vector<std::string>{"audio_input", "midi_signal"}));
  EXPECT_EQ(no_input.lines[0]["checks"]["audio_input"]["message"].get<std::string>().rfind(
                "Audio input device None not found.", 0),
            0u);

  // A plan value that is no whole number: no answer at all, status 1.
  const WorkerRun bad_plan = one_shot({"--mode", "preflight"}, Json({{"total_jobs", "lots"}}).dump());
  EXPECT_EQ(bad_plan.status, 1);
  EXPECT_TRUE(bad_plan.lines.empty());
}

}  // namespace
}  // namespace qm::sampling
