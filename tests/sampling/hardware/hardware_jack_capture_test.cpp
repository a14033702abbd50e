// The capture mode end to end: a worker process records qm-hwsynth on the
// JACK server, writes its takes and instrument files, stops on a stop line
// or closed input, and gives up on an instrument that stays silent.
#include <algorithm>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <thread>

#include "hardware_support.hpp"
#include "model/audio_io.hpp"
#include "tests/tools/private_jack_server.hpp"
#include "tests/tools/wav_pitch.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::HwSynth;
using testing::panic_bytes;
using testing::Worker;
using testing::WorkerRun;

class HardwareCaptureProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / testing::unique_name("qm-capture-out");
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  Json plan(const HwSynth& synth, const std::vector<int>& notes, const std::vector<int>& velocities,
            Json hw = Json::object()) const {
    Json jobs = Json::array();
    for (int n : notes)
      for (int v : velocities)
        jobs.push_back({{"note", n},
                        {"velocity", v},
                        {"output_filename", "n" + std::to_string(n) + "_v" + std::to_string(v) + ".wav"}});
    Json hardware = {{"midi_port_name", synth.midi_in()}, {"input_device_name", synth.name()}, {"note_gap_ms", 100}};
    for (auto& [k, v] : hw.items()) hardware[k] = v;
    return {{"hardware", hardware},  {"jobs", jobs},        {"output_dir", out_.string()},
            {"project_name", "Rig"}, {"sustain_time", 0.4}, {"release_time", 0.3}};
  }

  fs::path out_;
};

std::vector<Json> of_type(const WorkerRun& r, const std::string& type) {
  std::vector<Json> out;
  for (const Json& l : r.lines)
    if (l.value("type", "") == type) out.push_back(l);
  return out;
}

TEST_F(HardwareCaptureProcess, RecordsAPlan) {
  REQUIRE_JACK();
  HwSynth synth({"--delay-ms", "15", "--release-ms", "100"});
  Worker w({"--mode", "capture"});
  w.proc().send_line(plan(synth, {57, 64}, {60, 110}, {{"program_change", 0}, {"patch_settle_ms", 50}}).dump());
  const WorkerRun r = w.finish(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  std::vector<std::string> stages;
  for (const Json& l : of_type(r, "log"))
    if (l.contains("stage")) stages.push_back(l["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"starting", "loading", "audio_input", "midi_out", "ready"}));
  for (const Json& l : of_type(r, "log")) {
    if (l.value("stage", "") == "ready") {
      EXPECT_EQ(l["message"],
                "MIDI out '" + synth.midi_in() + "' ch 1 \u2192 input '" + synth.name() + "' @ 48000 Hz. 4 samples.");
    }
  }
  const auto progress = of_type(r, "capture_progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[1]["note_name"], "A3");
  EXPECT_EQ(progress[1]["velocity"], 110);
  EXPECT_NEAR(progress[1]["peak_db"].get<double>(), 20 * std::log10(0.5 * 110 / 127.0), 0.3);

  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_FALSE(done["partial"].get<bool>());
  EXPECT_EQ(done["sfz_path"], (out_ / "Rig.sfz").string());
  ASSERT_EQ(done["regions"].size(), 4u);
  for (const Json& region : done["regions"]) {
    const int root = region["pitch_keycenter"];
    const double expected = 440.0 * std::pow(2.0, (root - 69) / 12.0);
    EXPECT_NEAR(qm::testtools::wav_pitch_hz(region["absolute_path"].get<std::string>()), expected,
                expected * qm::testtools::TAKE_PITCH_TOLERANCE)
        << region.dump();
    EXPECT_NEAR(region["roundTripLatencyMs"].get<double>(), 15.0, 2 * 256.0 / 48.0);
    EXPECT_EQ(region["alignment"], "aligned");
  }
  EXPECT_TRUE(fs::exists(out_ / "autosampler.json"));
  EXPECT_TRUE(fs::exists(out_ / "Rig.sfz"));

  // Program change, resets, four notes, one panic. A take the loaded
  // machine's audio server lost frames in is played again once.
  std::set<std::string> retaken;
  for (const Json& l : of_type(r, "log")) {
    const std::string m = l.value("message", "");
    if (m.find("lost frames during the take") != std::string::npos) retaken.insert(m.substr(0, m.find(':')));
  }
  std::vector<std::vector<int>> expected = {{0xC0, 0},     {0xB0, 64, 0}, {0xB0, 66, 0},
                                            {0xB0, 67, 0}, {0xD0, 0},     {0xE0, 0, 64}};
  for (int n : {57, 64})
    for (int v : {60, 110}) {
      const std::string who = std::string(n == 57 ? "A3" : "E4") + " v" + std::to_string(v);
      for (std::size_t k = 0; k < (retaken.count(who) != 0 ? 2u : 1u); ++k) {
        expected.push_back({0x90, n, v});
        expected.push_back({0x80, n, 0});
      }
    }
  const std::vector<std::vector<int>> panic = panic_bytes(0, 15);
  for (auto& p : panic) expected.push_back(p);
  const auto seen = bytes_of(synth.wait_events(expected.size()));
  if (retaken.empty()) {
    EXPECT_EQ(seen, expected);
  } else {
    // A cycle the server lost may take a MIDI event with it: the run's
    // opening and its panic are still whole.
    ASSERT_GE(seen.size(), 6 + panic.size());
    EXPECT_EQ(std::vector<std::vector<int>>(seen.begin(), seen.begin() + 6),
              std::vector<std::vector<int>>(expected.begin(), expected.begin() + 6));
    EXPECT_EQ(std::vector<std::vector<int>>(seen.end() - static_cast<std::ptrdiff_t>(panic.size()), seen.end()), panic);
  }
}

TEST_F(HardwareCaptureProcess, StoppedMidRunKeepsItsTakes) {
  REQUIRE_JACK();
  for (const bool close_input : {false, true}) {
    fs::remove_all(out_);
    HwSynth synth({"--release-ms", "50"});
    Worker w({"--mode", "capture"});
    w.proc().send_line(plan(synth, {60, 62, 64, 65, 67}, {100}).dump());
    // After the second take, stop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (of_type(w.so_far(), "capture_progress").size() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (close_input) {
      w.proc().close_stdin();
    } else {
      w.proc().send_line("{\"type\": \"stop\"}");
    }
    const WorkerRun r = w.finish(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << close_input;
    ASSERT_FALSE(r.lines.empty());
    const Json done = r.lines.back();
    ASSERT_EQ(done["type"], "capture_complete") << done.dump();
    EXPECT_TRUE(done["cancelled"].get<bool>());
    EXPECT_TRUE(done["partial"].get<bool>());
    EXPECT_GE(done["regions"].size(), 2u);
    EXPECT_LT(done["regions"].size(), 5u);
    EXPECT_TRUE(fs::exists(out_ / "Rig.sfz"));
    const auto evs = synth.wait_events(80);
    ASSERT_GE(evs.size(), 80u);
    EXPECT_EQ(bytes_of(evs, evs.size() - 80), panic_bytes(0, 15)) << close_input;
  }
}

TEST_F(HardwareCaptureProcess, SilentInstrument) {
  REQUIRE_JACK();
  HwSynth synth({"--silent"});
  Worker w({"--mode", "capture"});
  w.proc().send_line(plan(synth, {60, 62, 64, 65}, {100}, {{"pre_roll_ms", 100}}).dump());
  const WorkerRun r = w.finish(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(),
            Json({{"type", "capture_error"},
                  {"error", "No audio returned for 3 notes in a row (C4, D4, E4). Check the MIDI channel, the sound "
                            "selected on the instrument, and the audio input route." +
                                microphone_privacy_hint()}}));
  EXPECT_FALSE(fs::exists(out_ / "autosampler.json"));
  // The two silent takes before the third were reported as such.
  const auto progress = of_type(r, "capture_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["silent"], true);
  EXPECT_EQ(progress[1]["peak_db"], -90.0);
}

// A silent instrument over too few keys for the silence abort: a run that
// recorded no take is an error that names the keys, never a success.
TEST_F(HardwareCaptureProcess, ARunThatRecordedNothingIsAnError) {
  REQUIRE_JACK();
  HwSynth synth({"--silent"});
  Worker w({"--mode", "capture"});
  w.proc().send_line(plan(synth, {60, 62}, {80, 100}, {{"pre_roll_ms", 100}}).dump());
  const WorkerRun r = w.finish(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.lines.empty());
  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_error") << done.dump();
  const std::string error = done["error"];
  // A loaded machine's audio server may also drop input during a take,
  // which the error names before the keys.
  EXPECT_EQ(error.rfind("No take was recorded. ", 0), 0u) << error;
  EXPECT_NE(error.find(" No audio returned for 2 key(s): C4, D4."), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(out_ / "Rig.sfz"));
}

// A run that reached its end, sent again into its folder with the same plan
// or another instrument: every take is recorded anew, none of the finished
// run's handed back as this one's.
TEST_F(HardwareCaptureProcess, AFinishedRunSentAgainRecordsAnew) {
  REQUIRE_JACK();
  struct Case {
    const char* name;
    double level;  // the peak of a velocity-127 voice of the instrument the second run records
  };
  for (const Case& c : {Case{"the same instrument", 0.5}, Case{"another, quieter instrument", 0.125}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    HwSynth first({"--release-ms", "50"});
    const Json p = plan(first, {60, 62}, {100}, {{"pre_roll_ms", 100}});
    {
      Worker w({"--mode", "capture"});
      w.proc().send_line(p.dump());
      const WorkerRun r = w.finish(std::chrono::seconds(60));
      ASSERT_EQ(r.lines.back()["type"], "capture_complete") << r.lines.back().dump();
      ASSERT_EQ(r.lines.back()["partial"], false);
    }
    std::optional<HwSynth> other;
    Json again = p;
    if (c.level != 0.5) {
      other.emplace(std::vector<std::string>{"--release-ms", "50", "--level", std::to_string(c.level)});
      again = plan(*other, {60, 62}, {100}, {{"pre_roll_ms", 100}});
    }
    Worker w({"--mode", "capture"});
    w.proc().send_line(again.dump());
    const WorkerRun r = w.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0);
    const Json done = r.lines.back();
    ASSERT_EQ(done["type"], "capture_complete") << done.dump();
    for (const Json& l : of_type(r, "log"))
      EXPECT_EQ(l.value("message", "").find("of an earlier run kept"), std::string::npos) << l.dump();
    const auto progress = of_type(r, "capture_progress");
    ASSERT_EQ(progress.size(), 2u);
    for (const Json& e : progress)
      EXPECT_NEAR(e["peak_db"].get<double>(), 20 * std::log10(c.level * 100 / 127.0), 0.5) << e.dump();
  }
}

// The rig's synth overruns one cycle of the audio server in the middle of
// the second take: the server reports the xrun, and the take, which holds a
// step where the cycle was lost, is played again once, and the second
// recording is the one mapped. Whether a stall cost a cycle is the server's
// to say, not the test's: a loaded server may let a short one pass unseen,
// so the stall grows until the server reports an xrun during it.
TEST_F(HardwareCaptureProcess, ATakeAcrossAnXrunIsRecordedAgain) {
  REQUIRE_JACK();
  const std::map<int, std::string> names = {{60, "C4"}, {62, "D4"}, {64, "E4"}};
  std::string unseen;
  for (const int stall_ms : {80, 300, 900}) {
    SCOPED_TRACE("a stall of " + std::to_string(stall_ms) + " ms");
    fs::remove_all(out_);
    HwSynth synth({"--release-ms", "50", "--stall-notes", "2", "--stall-ms", std::to_string(stall_ms)});
    Worker w({"--mode", "capture"});
    w.proc().send_line(plan(synth, {60, 62, 64}, {100}, {{"pre_roll_ms", 100}}).dump());
    const WorkerRun r = w.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.lines.empty());
    const Json done = r.lines.back();
    ASSERT_EQ(done["type"], "capture_complete") << done.dump();
    EXPECT_EQ(done["partial"], false);
    EXPECT_EQ(done["regions"].size(), 3u);
    EXPECT_EQ(of_type(r, "capture_progress").size(), 3u);
    std::set<std::string> retaken;
    for (const Json& l : of_type(r, "log")) {
      const std::string m = l.value("message", "");
      if (m.find("lost frames during the take") != std::string::npos) retaken.insert(m.substr(0, m.find(':')));
    }
    const std::vector<int> stalled = synth.stalled_keys();
    ASSERT_EQ(stalled.size(), 1u) << "the synth's second note-on came with no stall";
    const std::vector<int> xruns = synth.xrun_keys();
    const bool seen = std::find(xruns.begin(), xruns.end(), stalled.front()) != xruns.end();
    // A loaded machine may lose a cycle of its own in another take: that one
    // is played again too, and a second loss is named, never kept in silence.
    // A stall the server let pass stays in its take, whose attack may then be
    // found by timing alone, and says so.
    const std::string stalled_take = names.count(stalled.front()) ? names.at(stalled.front()) + " v100: " : "";
    for (const Json& w : done["warnings"]) {
      const std::string text = w.get<std::string>();
      const bool unseen_stall = !seen && !stalled_take.empty() && text.rfind(stalled_take, 0) == 0;
      EXPECT_TRUE(unseen_stall || text.find("recorded across lost audio input twice") != std::string::npos) << text;
    }
    if (!seen) {
      unseen += " " + std::to_string(stall_ms) + " ms (xruns reported: " + ::testing::PrintToString(xruns) + ")";
      continue;
    }
    // The stall fell in the take of the second note-on: D4, unless a take
    // before it was played again.
    ASSERT_EQ(names.count(stalled.front()), 1u) << stalled.front();
    EXPECT_EQ(retaken.count(names.at(stalled.front()) + " v100"), 1u)
        << "the server reported the xrun; retaken: " << ::testing::PrintToString(retaken);
    return;
  }
  ADD_FAILURE() << "the JACK server reported no xrun during any stalled cycle of the synth:" << unseen;
}

// A hardware run killed mid-run and sent again into its folder keeps the
// takes it finished and records the rest: no numbered second set, every
// take mapped.
TEST_F(HardwareCaptureProcess, AKilledRunSentAgainKeepsItsFinishedTakes) {
  REQUIRE_JACK();
  HwSynth synth({"--release-ms", "50"});
  const Json p = plan(synth, {60, 62, 64, 65, 67, 69}, {100}, {{"pre_roll_ms", 100}});
  std::map<std::string, fs::file_time_type> finished;
  {
    Worker w({"--mode", "capture"});
    w.proc().send_line(p.dump());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A note that came back silent (a busy machine's audio server can drop
    // one) is progress without a take: only recorded takes count.
    auto recorded = [&] {
      std::size_t n = 0;
      for (const Json& e : of_type(w.so_far(), "capture_progress")) n += e.value("silent", false) ? 0 : 1;
      return n;
    };
    while (std::chrono::steady_clock::now() < until && recorded() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.proc().kill();
    (void)w.finish(std::chrono::seconds(30));
    for (const auto& e : fs::directory_iterator(out_ / "Samples"))
      if (e.path().extension() == ".wav" && fs::file_size(e.path()) > 44)
        finished[e.path().filename().string()] = fs::last_write_time(e.path());
  }
  ASSERT_GE(finished.size(), 3u);
  ASSERT_LT(finished.size(), 6u);
  Worker again({"--mode", "capture"});
  again.proc().send_line(p.dump());
  const WorkerRun r = again.finish(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_EQ(done["regions"].size(), 6u);
  EXPECT_EQ(done["partial"], false);
  std::set<std::string> wavs;
  for (const auto& e : fs::directory_iterator(out_ / "Samples"))
    if (e.path().extension() == ".wav") wavs.insert(e.path().filename().string());
  EXPECT_EQ(wavs.size(), 6u) << ::testing::PrintToString(wavs);
  for (const auto& [name, time] : finished) EXPECT_EQ(fs::last_write_time(out_ / "Samples" / name), time) << name;
}

// The instrument quits after two takes, its MIDI port gone with it: the run
// stops at the next take, names the port, and keeps the two takes.
TEST_F(HardwareCaptureProcess, AMidiPortRemovedMidRunIsNamed) {
  REQUIRE_JACK();
  HwSynth synth({"--release-ms", "50"});
  Worker w({"--mode", "capture"});
  w.proc().send_line(plan(synth, {60, 62, 64, 65, 67, 69}, {100}, {{"pre_roll_ms", 100}}).dump());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && of_type(w.so_far(), "capture_progress").size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  synth.quit();
  const WorkerRun r = w.finish(std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_GE(done["regions"].size(), 2u);
  EXPECT_LT(done["regions"].size(), 6u);
  ASSERT_FALSE(done["warnings"].empty()) << done.dump();
  EXPECT_EQ(done["warnings"][0].get<std::string>().rfind("The MIDI port '" + synth.midi_in() + "' is gone: ", 0), 0u)
      << done["warnings"].dump();
}

// A key that never sounds over its three velocity layers does not stop the
// run as three silent notes in a row would: the other keys are recorded, and
// the end names the dead key and every take that clipped.
TEST_F(HardwareCaptureProcess, ADeadKeyAndClippedTakesAreNamed) {
  REQUIRE_JACK();
  HwSynth synth({"--silent-notes", "62", "--level", "1.5"});
  Json p = plan(synth, {60, 62, 64}, {40, 80, 120}, {{"pre_roll_ms", 100}});
  p["sustain_time"] = 0.2;
  Worker w({"--mode", "capture"});
  w.proc().send_line(p.dump());
  const WorkerRun r = w.finish(std::chrono::seconds(90));
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_EQ(done["regions"].size(), 6u);
  EXPECT_EQ(done["silent_count"], 3);
  std::vector<std::string> warnings;
  for (const Json& w : done["warnings"]) warnings.push_back(w);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "No audio returned for 1 key(s): D4. The instrument may not sound on them, or they were not "
                      "played."),
            warnings.end())
      << done["warnings"].dump();
  std::size_t clipped = 0;
  for (const Json& region : done["regions"]) clipped += region["clipped"].get<bool>() ? 1 : 0;
  ASSERT_GT(clipped, 0u);
  const std::string named = std::to_string(clipped) + " take(s) clipped: ";
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
    return w.rfind(named, 0) == 0;
  })) << done["warnings"].dump();
}

// A low note on an instrument with and without an offset: the note's
// cycles bias the take's mean, and the removal must still leave the silence
// after the release at zero.
TEST_F(HardwareCaptureProcess, ALowNotesSilentTailEndsAtZero) {
  REQUIRE_JACK();
  for (const char* dc : {"0", "0.01"}) {
    HwSynth synth({"--dc", dc, "--release-ms", "100"});
    Json p = plan(synth, {24}, {127});
    p["sustain_time"] = 1.0;
    p["release_time"] = 0.6;
    p["bit_depth"] = "32";
    Worker w({"--mode", "capture"});
    w.proc().send_line(p.dump());
    const WorkerRun r = w.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << dc;
    ASSERT_FALSE(r.lines.empty()) << dc;
    const Json done = r.lines.back();
    ASSERT_EQ(done["type"], "capture_complete") << done.dump();
    ASSERT_EQ(done["regions"].size(), 1u) << dc;
    const auto [audio, rate] =
        model::load_audio_as_channel_first(done["regions"][0]["absolute_path"].get<std::string>());
    const auto tail = static_cast<std::size_t>(0.2 * static_cast<double>(rate));
    ASSERT_GT(audio.frames(), tail) << dc;
    for (std::size_t c = 0; c < audio.channels(); ++c) {
      double sum = 0.0;
      for (std::size_t f = audio.frames() - tail; f < audio.frames(); ++f) sum += audio.at(c, f);
      EXPECT_LT(std::fabs(sum / static_cast<double>(tail)), 1e-5) << "dc " << dc << " channel " << c;
    }
  }
}

TEST_F(HardwareCaptureProcess, PlansAndInstrumentsThatEndDifferently) {
  REQUIRE_JACK();
  struct Case {
    std::string name;
    std::vector<std::string> synth;
    std::vector<int> notes;
    Json hw;
    bool legato_only = false;
    std::size_t regions;
    std::int64_t silent_count;
    std::string first_warning;
  };
  const std::vector<Case> cases = {
      {"a silent note allowed", {"--silent-notes", "62"}, {60, 62}, {{"abort_on_silence", false}}, false, 1, 1, ""},
      {"clipping stops the run",
       {"--level", "1.5"},
       {60, 62},
       {{"stop_on_clip", true}},
       false,
       1,
       0,
       "C4 v100 clipped and Stop On Clip is enabled."},
      {"only legato jobs", {}, {60, 62}, Json::object(), true, 0, 0, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    HwSynth synth(c.synth);
    Json p = plan(synth, c.notes, {100}, c.hw);
    p["sustain_time"] = 0.2;
    if (c.legato_only)
      for (Json& job : p["jobs"]) job["kind"] = "legato";
    Worker w({"--mode", "capture"});
    w.proc().send_line(p.dump());
    const WorkerRun r = w.finish(std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << c.name;
    ASSERT_FALSE(r.lines.empty()) << c.name;
    const Json done = r.lines.back();
    ASSERT_EQ(done["type"], "capture_complete") << c.name << done.dump();
    EXPECT_EQ(done["regions"].size(), c.regions) << c.name;
    EXPECT_EQ(done["silent_count"], c.silent_count) << c.name;
    EXPECT_TRUE(done["partial"].get<bool>()) << c.name;
    if (!c.first_warning.empty()) {
      ASSERT_FALSE(done["warnings"].empty()) << c.name;
      EXPECT_EQ(done["warnings"][0], c.first_warning) << c.name;
    }
    EXPECT_EQ(done["sfz_path"], c.regions > 0 ? (out_ / "Rig.sfz").string() : out_.string()) << c.name;
  }

  // Empty plan: one line, no device opened.
  const WorkerRun empty =
      testing::one_shot({"--mode", "capture"}, Json({{"jobs", Json::array()}, {"output_dir", out_.string()}}).dump());
  EXPECT_EQ(empty.status, 1);
  ASSERT_EQ(empty.lines.size(), 3u);
  EXPECT_EQ(empty.lines[2], Json({{"type", "capture_error"}, {"error", "The sampling plan is empty."}}));
}

TEST_F(HardwareCaptureProcess, AdaptiveGapWaitsForARingingInstrument) {
  REQUIRE_JACK();
  // A sound that never decays: the listening gap runs to its limit; without
  // it only the fixed gap is waited. Each mode runs twice and keeps its
  // quicker run: a loaded machine only ever adds time, to either mode.
  std::map<bool, double> seconds{{true, 1e9}, {false, 1e9}};
  for (const bool adaptive : {true, false, true, false}) {
    fs::remove_all(out_);
    HwSynth synth({"--release-ms", "-1"});
    Json p = plan(synth, {60, 62}, {100},
                  {{"adaptive_decay", adaptive}, {"note_gap_ms", 100}, {"max_gap_ms", 1100}, {"pre_roll_ms", 100}});
    p["sustain_time"] = 0.1;
    p["release_time"] = 0.1;
    Worker w({"--mode", "capture"});
    const auto t0 = std::chrono::steady_clock::now();
    w.proc().send_line(p.dump());
    const WorkerRun r = w.finish(std::chrono::seconds(60));
    seconds[adaptive] =
        std::min(seconds[adaptive], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 0) << adaptive;
  }
  EXPECT_GT(seconds[true] - seconds[false], 0.8) << seconds[true] << " " << seconds[false];
}

// Points every JACK client started meanwhile at another server.
class JackServerChoice {
 public:
  explicit JackServerChoice(const std::string& name) {
    if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) old_ = old;
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  }
  ~JackServerChoice() {
    if (old_) {
      ::setenv("JACK_DEFAULT_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("JACK_DEFAULT_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(HardwareCaptureProcess, AudioServerGoneMidRunKeepsTheTakesSoFar) {
  REQUIRE_JACK();
  testtools::sweep_private_jack_files("qmjack");
  testtools::PrivateJackServer server(testing::unique_name("qmjack"));
  ASSERT_TRUE(server.up()) << server.error();
  JackServerChoice choice(server.name());
  HwSynth synth({"--release-ms", "50"});
  Worker w({"--mode", "capture"});
  Json p = plan(synth, {60, 62, 64}, {100}, {{"pre_roll_ms", 100}});
  p["sustain_time"] = 3.0;
  p["release_time"] = 0.1;
  w.proc().send_line(p.dump());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && of_type(w.so_far(), "capture_progress").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the second note
  server.stop();
  const WorkerRun r = w.finish(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.lines.empty());
  const Json done = r.lines.back();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_EQ(done["regions"].size(), 1u);
  ASSERT_FALSE(done["warnings"].empty());
  EXPECT_EQ(done["warnings"][0],
            "The audio input stopped delivering audio \u2014 the interface may have been disconnected. Samples "
            "recorded so far were kept.");
  EXPECT_TRUE(fs::exists(out_ / "Rig.sfz"));
}

}  // namespace
}  // namespace qm::sampling
