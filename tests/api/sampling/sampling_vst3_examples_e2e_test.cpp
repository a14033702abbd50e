// The VST3 SDK's example instruments sampled on every sampling road over
// HTTP: the built backend, its live worker, the worker processes of each
// road, and JACK dummy servers of this test's own at 44.1, 48 and 96 kHz
// (the live roads sample at the stream's rate). Real plug-ins show what the
// project's fixtures do not: pitch tables made from the rate only at
// activation or at a state restore (DX10, JX10), programs whose values only
// the processor holds (JX10), a controller that checks the thread of every
// call (host-checker).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "../../http/http_stream_reader.hpp"
#include "../../sampling/live/live_backend_support.hpp"
#include "model/audio_io.hpp"
#include "tests/tools/partial_pitch.hpp"
#include "tests/tools/private_jack_server.hpp"
#include "tests/tools/vst3_examples.hpp"

namespace qm::sampling {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::testing::sse_events;
using qm::testing::Vst3ExampleClass;
namespace ex = qm::testing::vst3_examples;

constexpr int NOTE = 69;  // A440
const char* const ROADS[] = {"/api/sample", "/api/sample/offline-live", "/api/sample/realtime", "/api/sample/legato"};

using testtools::partial_hz;
double cents(double hz, double ref_hz) { return testtools::cents_between(hz, ref_hz); }

struct Take {
  std::string where;  // road and rate
  std::string rate;
  bool legato = false;
  double hz = 0;
  double level_db = -200;
  // What a take that cannot be measured holds: a short take reads as a
  // silent one otherwise.
  std::string shape;
};

// What one take measures: the pitch over 0.1-0.9 s after its first sound,
// long enough to average JX10's vibrato out (the legato take: 0.3-1.1 s
// after it, where the target note, struck 80 ms in, sounds alone), and its
// RMS level over the same frames.
Take measure(const fs::path& wav, bool legato) {
  Take t;
  const auto [audio, rate] = model::load_audio_as_channel_first(wav.string());
  if (audio.frames() == 0) return t;
  const auto& left = audio.channel(0);
  std::size_t onset = 0;
  while (onset < left.size() && std::fabs(left[onset]) < 1e-3f) ++onset;
  const auto n = static_cast<std::size_t>(0.8 * rate);
  const std::size_t from = onset + static_cast<std::size_t>((legato ? 0.3 : 0.1) * rate);
  t.shape = std::to_string(left.size()) + " frames, first sound at frame " + std::to_string(onset);
  if (from + n > left.size()) return t;
  t.hz = partial_hz<double>(left, rate, from, n, 440.0);
  double sum = 0;
  for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(left[i]) * left[i];
  t.level_db = 10 * std::log10(std::max(sum / static_cast<double>(n), 1e-20));
  return t;
}

class Vst3ExamplesSamplingE2E : public testing::LiveBackendTest {
 protected:
  Vst3ExamplesSamplingE2E() : LiveBackendTest("vst3ex") {}
  void SetUp() override {
    LiveBackendTest::SetUp();
    if (set_up_failed()) return;
    if (const std::string why = qm::testing::vst3_examples_missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* b : {ex::MDA, ex::NOTE_EXPRESSION, ex::HOST_CHECKER})
      qm::testing::copy_vst3_example(b, root_ / "search");
  }
  // A JACK dummy server of this test's own at `rate`, and the backend on it.
  void start_at(int rate) {
    if (be_) {
      qm::testing::http_request(be_->port(), "POST", "/api/shutdown", auth());
      be_->wait_exit(15s);
      be_.reset();
    }
    jack_.reset();
    jack_ = std::make_unique<testtools::PrivateJackServer>(
        "qmvst3ex" + std::to_string(::getpid()) + "r" + std::to_string(rate), rate, 256);
    ASSERT_TRUE(jack_->up()) << jack_->error();
    std::ofstream(data_.path() / "plugin_search_paths.json") << "[\"" << (root_ / "search").string() << "\"]";
    be_ = std::make_unique<qm::testing::BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", token_},
                                           {"QUILLMERE_USER_DATA", data_.path().string()},
                                           {"QM_RUNTIME_ID", stem_ + std::to_string(::getpid())},
                                           {"JACK_DEFAULT_SERVER", jack_->name()}},
        qm::testing::free_port());
    ASSERT_TRUE(be_->wait_ready()) << be_->err();
  }
  void TearDown() override {
    LiveBackendTest::TearDown();
    be_.reset();
    jack_.reset();
  }
  void select(const std::string& path, int rate) {
    const auto selected = post("/api/plugins/select", Json{{"path", path}, {"sample_rate", rate}});
    ASSERT_EQ(selected.status, 200) << selected.body;
    ASSERT_TRUE(ready_with(path, 60s)) << plugin_status().dump() << be_->out() << be_->err();
  }
  // One note-on take of `path` on `road` at `rate`: its file.
  fs::path sample(const std::string& path, const std::string& road, int rate, const std::string& project) {
    const bool legato = road == "/api/sample/legato";
    Json body = legato ? Json{{"path", path},
                              {"output_dir", (root_ / "out").string()},
                              {"project_name", project},
                              {"direction", "up"},
                              {"sample_rate", rate},
                              {"pairs", {{{"source", NOTE - 2}, {"target", NOTE}}}},
                              {"velocities", {100}},
                              {"sustain_time", 1.2},
                              {"release_time", 0.1}}
                       : Json{{"path", path},
                              {"output_dir", (root_ / "out").string()},
                              {"project_name", project},
                              {"start_note", NOTE},
                              {"end_note", NOTE},
                              {"step_size", 1},
                              {"velocities", {100}},
                              {"sustain_time", 1.0},
                              {"release_time", 0.1},
                              {"sample_rate", rate},
                              {"trim_silence", false},
                              {"trim_threshold", -60.0},
                              {"add_release", false}};
    const auto reply = post(road, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    if (events.empty() || events.back()["type"] != "complete") {
      ADD_FAILURE() << road << " at " << rate << ": " << reply.body << be_->err();
      return {};
    }
    for (const auto& r : events.back()["regions"]) {
      if (r["trigger"] == "release") continue;
      for (const char* key : {"absolute_path", "path"})
        if (r.contains(key) && r[key].is_string()) return r[key].get<std::string>();
    }
    ADD_FAILURE() << road << " at " << rate << " gave no take: " << events.back().dump();
    return {};
  }

  std::unique_ptr<testtools::PrivateJackServer> jack_;
};

// Every instrument class of mda-vst3 and Note Expression Synth on every road
// at every rate: the synths at A440 (within 3 cents), the modelled pianos,
// whose own tuning is stretched, at one pitch of their own (within 1 cent),
// and each class's note-on takes at one level (within 0.5 dB).
TEST_F(Vst3ExamplesSamplingE2E, EveryInstrumentSamplesInTuneAndAtOneLevelOnEveryRoadAndRate) {
  struct Class {
    const Vst3ExampleClass* cls;
    bool at_a440;  // else stretched: compared with itself
  } classes[] = {{&ex::DX10, true},
                 {&ex::JX10, true},
                 {&ex::NOTE_EXPRESSION_SYNTH, true},
                 {&ex::PIANO, false},
                 {&ex::EPIANO, false}};
  std::map<std::string, std::vector<Take>> takes;
  int project = 0;
  for (int rate : {44100, 48000, 96000}) {
    start_at(rate);
    if (HasFatalFailure()) return;
    for (const auto& c : classes) {
      const std::string path = c.cls->path_in(root_ / "search");
      select(path, rate);
      if (HasFatalFailure()) return;
      for (const std::string road : ROADS) {
        const fs::path wav = sample(path, road, rate, "P" + std::to_string(project++));
        if (wav.empty()) continue;
        Take t = measure(wav, road == "/api/sample/legato");
        t.where = road + " at " + std::to_string(rate);
        t.rate = std::to_string(rate);
        t.legato = road == "/api/sample/legato";
        takes[c.cls->name].push_back(t);
      }
    }
  }
  // A legato take is measured later in its note (0.3 s after the target's
  // strike, past the source's release), and its target sounds through the
  // synth's glide: its pitch is held as a note-on take's, its level against
  // the other legato takes. mda Piano's own level at 44.1 kHz is 1.6 dB
  // below its level at 48 and 96 kHz, fresh in the in-process host too and
  // unmoved by any parameter sent again: its levels are held together at
  // each rate.
  for (const auto& c : classes) {
    const auto& all = takes[c.cls->name];
    ASSERT_EQ(all.size(), 12u) << c.cls->name;
    const bool per_rate = c.cls == &ex::PIANO;
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::vector<double> pitches;
    std::map<std::string, std::vector<double>> levels;
    const auto level_group = [&](const Take& t) {
      return (t.legato ? "legato " : "note-on ") + (per_rate ? t.rate : std::string("all"));
    };
    for (const auto& t : all) {
      if (!t.legato) pitches.push_back(t.hz);
      levels[level_group(t)].push_back(t.level_db);
    }
    const double pitch = median(pitches);
    for (const auto& t : all) {
      SCOPED_TRACE(std::string(c.cls->name) + " " + t.where + " (" + t.shape + ")");
      if (c.at_a440) {
        EXPECT_NEAR(cents(t.hz, 440.0), 0.0, 3.0) << t.hz << " Hz";
      } else {
        EXPECT_NEAR(cents(t.hz, pitch), 0.0, 1.0) << t.hz << " Hz against " << pitch;
      }
      EXPECT_NEAR(t.level_db, median(levels[level_group(t)]), 0.5);
    }
  }
}

// host-checker ("Fx|Instrument") aborts its process when a call reaches it
// on a thread other than the one that made it: selected and sampled on every
// road, no process logs a call in the wrong context and the worker serves on.
TEST_F(Vst3ExamplesSamplingE2E, TheThreadCheckingPluginIsSelectedAndSampledOnEveryRoad) {
  start_at(48000);
  if (HasFatalFailure()) return;
  const std::string path = ex::HOST_CHECKER_CLASS.path_in(root_ / "search");
  select(path, 48000);
  if (HasFatalFailure()) return;
  int project = 0;
  for (const std::string road : ROADS) {
    SCOPED_TRACE(road);
    (void)sample(path, road, 48000, "HC" + std::to_string(project++));
    EXPECT_EQ(plugin_status()["state"], "ready") << be_->err();
  }
  const std::string err = be_->err();
  EXPECT_EQ(err.find("wrong thread context"), std::string::npos) << err;
  EXPECT_EQ(err.find("in wrong Thread"), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

// Every take of a run starts at its note, on every road, the first take of
// a fresh instance too: mda JX10 plays the first note a new instance ever
// gets 120 ms late, over -45 dBFS of DC. Each road runs first on a backend
// of its own, so that its run meets a new instance (a road run after
// another may find the instance cured by the other's notes). Each take: the
// first 10 ms sound as loud as the 290 ms after them (within 6 dB), and the
// first 120 ms hold no offset (their mean a tenth of their RMS at most).
TEST_F(Vst3ExamplesSamplingE2E, EveryTakeOfARunStartsAtItsNote) {
  int project = 0;
  for (const std::string road : ROADS) {
    SCOPED_TRACE(road);
    start_at(48000);
    if (HasFatalFailure()) return;
    const std::string path = ex::JX10.path_in(root_ / "search");
    select(path, 48000);
    if (HasFatalFailure()) return;
    const bool legato = road == "/api/sample/legato";
    Json body{{"path", path},
              {"output_dir", (root_ / "out").string()},
              {"project_name", "Starts" + std::to_string(project++)},
              {"velocities", {100}},
              {"sustain_time", 0.5},
              {"release_time", 0.3},
              {"sample_rate", 48000},
              {"trim_silence", false},
              {"trim_threshold", -60.0},
              {"add_release", false}};
    if (legato) {
      // A source note struck 40 ms before its target: one that sounds late
      // would still be silent at the target's onset, where the take starts.
      body["direction"] = "up";
      body["pre_trigger_ms"] = 40;
      body["pairs"] = {{{"source", 58}, {"target", 60}}, {{"source", 60}, {"target", 62}}};
    } else {
      body["start_note"] = 60;
      body["end_note"] = 64;
      body["step_size"] = 2;
    }
    const auto reply = post(road, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto events = sse_events(reply.body);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "complete") << reply.body;
    std::size_t takes = 0;
    for (const auto& r : events.back()["regions"]) {
      const fs::path wav = r["absolute_path"].get<std::string>();
      SCOPED_TRACE(wav.filename().string());
      const auto [audio, rate] = model::load_audio_as_channel_first(wav.string());
      const auto ms = [rate = rate](int n) { return static_cast<std::size_t>(rate / 1000 * n); };
      ASSERT_GT(audio.frames(), ms(300));
      ++takes;
      const auto& left = audio.channel(0);
      const auto rms = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(left[i]) * left[i];
        return std::sqrt(sum / static_cast<double>(to - from));
      };
      double mean = 0;
      for (std::size_t i = 0; i < ms(120); ++i) mean += left[i];
      mean /= static_cast<double>(ms(120));
      EXPECT_GT(20 * std::log10(rms(0, ms(10)) / rms(ms(10), ms(300))), -6.0) << "the note sounds from the start";
      EXPECT_LT(std::fabs(mean), 0.1 * rms(0, ms(120))) << "no offset before the note";
    }
    EXPECT_EQ(takes, legato ? 2u : 3u);
  }
}

}  // namespace
}  // namespace qm::sampling
