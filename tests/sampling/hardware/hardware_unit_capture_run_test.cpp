// The hardware capture run over a scripted rig: the lines it writes, the
// abort rules, cancels, gaps, write failures and the instrument files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "../engine/spoiled_takes.hpp"
#include "common/clip_meter.hpp"
#include "hardware_support.hpp"
#include "sampling/engine/sampling_prims_values.hpp"
#include "sampling/hardware/hardware_capture_run.hpp"

namespace qm::sampling {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLines;

// The rate keeps frame arithmetic small: a 300 ms pre-roll is 300 * 16000 / 1000 = 4800 frames,
// and one millisecond is 16 frames. FakeRig reports the same rate, so the buffers it hands over
// and the run's own conversions agree.
constexpr int RATE = 16000;
constexpr double PRE_ROLL_MS = 300.0;

// One scripted take: silent (amplitude 0), or a tone of `amplitude` that
// starts `latency_ms` after the note-on.
struct Scripted {
  // A linear peak where 1.0 is full scale: 0.5 reads as about -6.02 dB, and the tests use 1.2 to
  // go past full scale and count as clipped.
  double amplitude = 0.5;
  double latency_ms = 10.0;
};

// The take is always the pre-roll plus one second, 4800 + 16000 = 20800 frames, whatever the
// plan's sustain and release say. With a latency of 10 ms the tone starts at frame 4800 + 160 =
// 4960. A latency of a second or more leaves the loop nothing to write, so such a take would be
// silent.
AudioBuffer<float> tone_take(const Scripted& t) {
  const std::size_t note_on = static_cast<std::size_t>(PRE_ROLL_MS * RATE / 1000.0);
  const std::size_t frames = note_on + RATE;
  AudioBuffer<float> take(2, frames);
  // The tone is written from this frame on and nothing before it is touched, so the lead-in is
  // whatever a new buffer holds, which the tests take to be silence.
  const std::size_t start = note_on + static_cast<std::size_t>(t.latency_ms * RATE / 1000.0);
  for (std::size_t c = 0; c < 2; ++c) {
    auto row = take.channel(c);
    for (std::size_t i = start; i < frames; ++i)
      row[i] = static_cast<float>(t.amplitude * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i - start) / RATE));
  }
  return take;
}

// Stands in for the instrument and the audio input without waiting in real time. It answers from
// the scripted fields and logs what it is told, in order, in `calls`. The `notes` counter ties the
// script together: it picks the take, the cancel and the spoiling by an index from 0, and it moves
// on only after the take is built, so later queries such as midi_port_present see the count with
// that note included.
struct FakeRig : CaptureRig {
  // Left empty, every note gets a default Scripted: a half-scale tone 10 ms after the note-on.
  std::vector<Scripted> takes;  // cycled when shorter than the plan
  std::vector<std::string> calls;
  std::vector<double> levels;  // live_level_db answers, the last repeated
  double stalled = 0.0;
  std::optional<std::string> stream_failure;
  double device_rate = RATE;
  // Counted from 0, while the run's messages count from 1: a value of 9 is shown as "ch 10".
  int midi_channel = 0;
  qm::Event* cancel_after_note = nullptr;  // set during note number `cancel_at`
  // The note counter never goes below 0, so -1 matches no note and leaves the cancel off.
  int cancel_at = -1;
  int fail_cc = -1;          // a controller whose send fails
  int port_gone_after = -1;  // the MIDI port leaves after this many notes
  // Spoils the take of note number n (from 0) as the instrument gave it.
  std::map<int, std::function<void(AudioBuffer<float>&)>> spoil;
  int notes = 0;
  int live_calls = 0;
  int finished = 0;

  std::string port_name() const override { return "Fake:in"; }
  int channel() const override { return midi_channel; }
  int sample_rate() const override { return RATE; }
  std::string device_name() const override { return "FakeIn"; }
  double device_default_sample_rate() const override { return device_rate; }
  // The arguments are logged as JSON text, so a value that was not given shows up as the word
  // null, as in "program 0 1 null", and a test can tell it from 0.
  void program_change(const Json& p, const Json& msb, const Json& lsb) override {
    calls.push_back("program " + p.dump() + " " + msb.dump() + " " + lsb.dump());
  }
  void reset_controllers(const Json& pedals, const Json& bend, const Json& all) override {
    calls.push_back("reset " + pedals.dump() + " " + bend.dump() + " " + all.dump());
  }
  void cc(int control, int value) override {
    // Thrown before the call is logged, so a failed send leaves no trace in `calls`.
    if (control == fail_cc) throw qm::RuntimeError("MIDI send failed (port disconnected?): gone");
    calls.push_back("cc " + std::to_string(control) + " " + std::to_string(value));
  }
  // The second value is the frame of the note-on in the take, 4800, from which the run can measure
  // how late the tone came. The timing only supplies the log text, and the cancel flag passed in
  // is not looked at: the take is handed back whole even when the cancel comes during it, so
  // dropping it is up to the run.
  std::pair<AudioBuffer<float>, std::int64_t> record_note(const NoteTiming& timing, const qm::Event&) override {
    calls.push_back("note " + timing.note.dump() + " " + timing.velocity.dump());
    const Scripted t = takes.empty() ? Scripted{} : takes[static_cast<std::size_t>(notes) % takes.size()];
    if (cancel_after_note != nullptr && notes == cancel_at) cancel_after_note->set();
    AudioBuffer<float> take = tone_take(t);
    // Runs on the finished tone, before the run has seen the take, so the damage looks as if the
    // instrument had delivered it.
    if (const auto it = spoil.find(notes); it != spoil.end()) it->second(take);
    ++notes;
    return {std::move(take), static_cast<std::int64_t>(PRE_ROLL_MS * RATE / 1000.0)};
  }
  double live_level_db(double) override {
    ++live_calls;
    if (levels.empty()) return -90.0;
    // The counter has already been raised, hence the minus one. With levels {-10, -80} the first
    // call gives -10, and the second and all later ones give -80.
    return levels[std::min<std::size_t>(static_cast<std::size_t>(live_calls - 1), levels.size() - 1)];
  }
  double stalled_for() const override { return stalled; }
  std::optional<std::string> stream_error() const override { return stream_failure; }
  // With port_gone_after = 2 the port is still there once two notes have been played and gone once
  // the third has, because `notes` is then 3. A negative value keeps it present for good.
  bool midi_port_present() override { return port_gone_after < 0 || notes <= port_gone_after; }
  // Counts calls instead of setting a flag, so that the tests can require exactly one finish for
  // each opened rig.
  void finish() noexcept override { ++finished; }
};

// Gives each test an output folder of its own, a plan builder and a way to run the capture over a
// FakeRig with its output lines parsed back. The folder matters across runs as well: what one run
// leaves in it can change what the next one records, so tests that loop over cases clear it first.
class HardwareCaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folders. The removal that follows clears what a crashed run
    // with the same id may have left.
    out_ = fs::temp_directory_path() / ("qm-capture-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  // A plan of `notes` (velocity 100), quick settings unless `hw` says else.
  Json plan(const std::vector<int>& notes, Json hw = Json::object()) const {
    Json jobs = Json::array();
    for (int n : notes) {
      jobs.push_back({{"note", n}, {"velocity", 100}, {"output_filename", "take_" + std::to_string(n) + ".wav"}});
    }
    // Zero gap and no adaptive decay mean that no time is spent and nothing is sent between notes
    // unless a test asks for it.
    Json hardware = {{"note_gap_ms", 0}, {"adaptive_decay", false}, {"pre_roll_ms", PRE_ROLL_MS}};
    // Each key in `hw` replaces the default of the same name or is added beside the others, so a
    // test states only what differs.
    for (auto& [k, v] : hw.items()) hardware[k] = v;
    return {{"hardware", hardware},
            {"jobs", jobs},
            {"output_dir", out_.string()},
            {"sustain_time", 0.2},
            {"release_time", 0.2}};
  }

  struct Result {
    // Stays at -1 if run_capture never returned a status, which neither 0 nor 1 can be mistaken
    // for.
    int status = -1;
    std::vector<Json> lines;
    bool opened = false;
    // With no lines at all this is a null value, so a comparison in a test fails cleanly where
    // back() on an empty vector would be undefined.
    Json last() const { return lines.empty() ? Json() : lines.back(); }
    std::vector<Json> of_type(const std::string& type) const {
      std::vector<Json> out;
      for (const Json& l : lines)
        if (l.value("type", "") == type) out.push_back(l);
      return out;
    }
    // Log lines that carry a stage, such as the "ready" one, are left out, so only the plain
    // messages remain for comparison.
    std::vector<std::string> logs() const {
      std::vector<std::string> out;
      for (const Json& l : lines)
        if (l.value("type", "") == "log" && !l.contains("stage")) out.push_back(l["message"]);
      return out;
    }
  };

  Result run(const Json& p, FakeRig& rig, qm::Event* cancel = nullptr) {
    qm::Event local;
    // Without a cancel from the test the run gets a local event that nobody sets, since it takes
    // the event by reference and needs one in any case.
    qm::Event& flag = cancel != nullptr ? *cancel : local;
    Result r;
    // Must exist before run_capture starts, or its first lines would go elsewhere. If run_capture
    // throws, the destructor ends the capture, so the tests that expect an exception leave no
    // reader thread behind.
    CapturedLines captured;
    r.status = run_capture(p, flag, [&](const Json& hw, double max_seconds, const Announcer&) {
      // Set only when the run asks for the rig, which lets a test prove that a bad plan was
      // refused before any device was touched.
      r.opened = true;
      EXPECT_GT(max_seconds, 5.0);
      // No plan here sets a sample rate, so finding one shows that the run filled it in before
      // asking for the rig.
      EXPECT_TRUE(hw.contains("sample_rate"));
      // The run receives a unique_ptr and with it the rig's lifetime, but the test still needs its
      // counters and call log afterwards. This wrapper is what gets destroyed; it passes each call
      // on to the test's FakeRig, which must therefore outlive the run. A virtual added to
      // CaptureRig has to be forwarded here too, or the FakeRig's answer never reaches the run.
      struct Borrowed : CaptureRig {
        FakeRig& rig;
        explicit Borrowed(FakeRig& r) : rig(r) {}
        std::string port_name() const override { return rig.port_name(); }
        int channel() const override { return rig.channel(); }
        int sample_rate() const override { return rig.sample_rate(); }
        std::string device_name() const override { return rig.device_name(); }
        double device_default_sample_rate() const override { return rig.device_default_sample_rate(); }
        void program_change(const Json& a, const Json& b, const Json& c) override { rig.program_change(a, b, c); }
        void reset_controllers(const Json& a, const Json& b, const Json& c) override { rig.reset_controllers(a, b, c); }
        void cc(int a, int b) override { rig.cc(a, b); }
        std::pair<AudioBuffer<float>, std::int64_t> record_note(const NoteTiming& t, const qm::Event& e) override {
          return rig.record_note(t, e);
        }
        double live_level_db(double s) override { return rig.live_level_db(s); }
        double stalled_for() const override { return rig.stalled_for(); }
        std::optional<std::string> stream_error() const override { return rig.stream_error(); }
        bool midi_port_present() override { return rig.midi_port_present(); }
        void finish() noexcept override { rig.finish(); }
      };
      return std::make_unique<Borrowed>(rig);
    });
    // Reading the lines ends the capture, so this has to come after run_capture. A line that is no
    // JSON makes parse throw and fails the test.
    for (const std::string& line : captured.lines()) r.lines.push_back(Json::parse(line));
    return r;
  }

  std::vector<std::string> sample_files() const {
    std::vector<std::string> names;
    if (!fs::exists(out_ / "Samples")) return names;
    for (const auto& e : fs::directory_iterator(out_ / "Samples")) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the tests compare
    // them with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path out_;
};

// The plain successful run, checked from end to end: log lines, progress, the final message, the
// files and the order of calls to the rig.
TEST_F(HardwareCaptureRun, RecordsEveryTakeAndWritesTheInstrument) {
  Json p = plan({60, 62, 64});
  // A legato job is counted but not played.
  p["jobs"].insert(p["jobs"].begin() + 1, Json({{"kind", "legato"}, {"note", 61}, {"output_filename", "l.wav"}}));
  p["jobs"][0]["label"] = "Low";
  p["project_name"] = "Pad";
  FakeRig rig;
  rig.midi_channel = 9;
  const Result r = run(p, rig);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rig.finished, 1);
  const auto stages = r.of_type("log");
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages[0], Json({{"type", "log"},
                             {"stage", "ready"},
                             {"message", "MIDI out 'Fake:in' ch 10 \u2192 input 'FakeIn' @ 16000 Hz. 4 samples."}}));
  // The legato job holds place 2 of 4, so the numbers go 1, 3, 4. A job's label replaces the note
  // name in the message. The extra parentheses keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(r.logs(), (std::vector<std::string>{"Recording Low v100 (1/4)\u2026", "Recording D4 v100 (3/4)\u2026",
                                                "Recording E4 v100 (4/4)\u2026"}));
  const auto progress = r.of_type("capture_progress");
  ASSERT_EQ(progress.size(), 3u);
  // keys_of returns the keys in the object's own order, so this fixes the order of the fields in
  // the line as well as their names.
  EXPECT_EQ(testing::keys_of(progress[0]),
            (std::vector<std::string>{"type", "current", "total", "note_name", "velocity", "peak_db", "clipped"}));
  EXPECT_EQ(progress[1]["current"], 3);
  EXPECT_EQ(progress[1]["total"], 4);
  // 20 * log10(0.5) is about -6.02 dB, the peak of the default tone.
  EXPECT_NEAR(progress[0]["peak_db"].get<double>(), 20 * std::log10(0.5), 0.1);

  const Json done = r.last();
  EXPECT_EQ(testing::keys_of(done),
            (std::vector<std::string>{"type", "sfz_path", "regions", "samples", "layers", "success", "partial",
                                      "cancelled", "warnings", "silent_count", "failed_jobs"}));
  EXPECT_EQ(done["failed_jobs"], Json::array());
  EXPECT_EQ(done["sfz_path"], (out_ / "Pad.sfz").string());
  EXPECT_EQ(done["regions"].size(), 3u);
  EXPECT_EQ(done["regions"], done["samples"]);
  EXPECT_TRUE(done["partial"].get<bool>());  // the legato job wrote nothing
  EXPECT_FALSE(done["cancelled"].get<bool>());
  EXPECT_EQ(done["warnings"], Json::array());
  EXPECT_EQ(done["regions"][0]["alignment"], "aligned");
  // The tone begins 160 frames after the note-on, which is 10 ms at 16000 Hz; the tolerance of 1.5
  // ms allows the detector 24 frames either way.
  EXPECT_NEAR(done["regions"][0]["roundTripLatencyMs"].get<double>(), 10.0, 1.5);
  EXPECT_EQ(sample_files(), (std::vector<std::string>{"take_60.wav", "take_62.wav", "take_64.wav"}));
  EXPECT_TRUE(fs::exists(out_ / "autosampler.json"));
  // The resets, then the notes, nothing between them with the quick settings.
  EXPECT_EQ(rig.calls,
            (std::vector<std::string>{"reset true true false", "note 60 100", "note 62 100", "note 64 100"}));
}

// Covers the rules that end a run early and their near misses. What decides the form of the ending
// is whether a take was written: with none the run ends in capture_error and status 1, with at
// least one it ends in capture_complete and status 0, the reason standing first in the warnings.
TEST_F(HardwareCaptureRun, AbortRules) {
  const Scripted loud{0.5, 10.0};
  const Scripted silent{0.0, 0.0};
  // Taken from the function itself, so the expected texts match whatever hint it gives on the
  // machine running the test.
  const std::string hint = microphone_privacy_hint();
  struct Case {
    std::string name;
    std::vector<Scripted> takes;
    int jobs;
    Json hw;
    std::size_t regions;        // takes written
    std::string error;          // capture_error text, or "" for capture_complete
    std::string first_warning;  // with capture_complete
    std::int64_t silent_count = 0;
  };
  std::vector<Scripted> every_fourth;
  // Silent are notes 4, 8, 12, 16, 20 and 21. After 20 notes that is 5 of 20, exactly a quarter,
  // and the run goes on; note 21 makes it 6 of 21, about 29 percent, and stops it. Either way 15
  // takes are written. The two silent notes at the end stay below three in a row, so only the
  // ratio can be the cause.
  for (int i = 1; i <= 21; ++i) every_fourth.push_back(i % 4 == 0 || i == 21 ? silent : loud);
  const std::vector<Case> cases = {
      {"three silent",
       {silent},
       5,
       Json::object(),
       0,
       "No audio returned for 3 notes in a row (C4, C#4, D4). Check the MIDI channel, the sound selected on the "
       "instrument, and the audio input route." +
           hint,
       ""},
      {"first silent with a limit of one",
       {loud, silent},
       3,
       {{"silence_abort_first_n", 1}},
       1,
       "",
       "No audio returned for 1 notes in a row (C#4). Check the MIDI channel, the sound selected on the instrument, "
       "and the audio input route." +
           hint,
       1},
      {"silence allowed", {silent, loud}, 4, {{"abort_on_silence", false}}, 2, "", "", 2},
      {"silent run broken by a loud take", {silent, loud, silent, silent}, 4, Json::object(), 1, "", "", 3},
      {"ratio after twenty", every_fourth, 21, Json::object(), 15, "",
       "6 of the first 21 notes came back silent \u2014 the instrument may only sound over part of the range.", 6},
      {"five of twenty is not more than a quarter", every_fourth, 20, Json::object(), 15, "", "", 5},
      {"stop on clip",
       {loud, {1.2, 10.0}, loud},
       3,
       {{"stop_on_clip", true}},
       2,
       "",
       "C#4 v100 clipped and Stop On Clip is enabled.",
       0},
  };
  for (const auto& c : cases) {
    // Without this a case could find the takes and files of the one before it, which changes names
    // and may let the run keep old takes.
    fs::remove_all(out_);
    std::vector<int> notes;
    for (int i = 0; i < c.jobs; ++i) notes.push_back(60 + i);
    FakeRig rig;
    rig.takes = c.takes;
    const Result r = run(plan(notes, c.hw), rig);
    EXPECT_EQ(rig.finished, 1) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.last(), Json({{"type", "capture_error"}, {"error", c.error}})) << c.name;
      // An abort with nothing recorded writes no sidecar, so the folder does not look like one
      // that holds an instrument.
      EXPECT_FALSE(fs::exists(out_ / "autosampler.json")) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name;
    const Json done = r.last();
    ASSERT_EQ(done["type"], "capture_complete") << c.name;
    EXPECT_EQ(done["regions"].size(), c.regions) << c.name;
    EXPECT_EQ(sample_files().size(), c.regions) << c.name;
    EXPECT_EQ(done["silent_count"], c.silent_count) << c.name;
    // Keys that never sounded are named last.
    std::vector<std::string> others;
    // The list of keys that never sounded appears whenever there were silent notes, whether or not
    // a rule ended the run, so it is separated here from the warnings a case expects.
    bool dead_keys_named = false;
    for (const Json& w : done["warnings"]) {
      const std::string text = w;
      // The message about silent notes in a row begins with the same words, so the start alone
      // does not tell the two apart; only the list of keys contains " key(s): ".
      if (text.rfind("No audio returned for ", 0) == 0 && text.find(" key(s): ") != std::string::npos) {
        dead_keys_named = true;
      } else {
        others.push_back(text);
      }
    }
    EXPECT_EQ(dead_keys_named, c.silent_count > 0) << c.name << done["warnings"].dump();
    if (c.first_warning.empty()) {
      EXPECT_TRUE(others.empty()) << c.name << done["warnings"].dump();
    } else {
      ASSERT_FALSE(done["warnings"].empty()) << c.name;
      // The reason for stopping has to come before the warnings gathered on the way, so that a
      // reader meets it first.
      EXPECT_EQ(done["warnings"][0], c.first_warning) << c.name;
    }
    EXPECT_EQ(done["partial"], c.regions < static_cast<std::size_t>(c.jobs)) << c.name;
    for (const Json& p : r.of_type("capture_progress")) {
      if (p.contains("silent")) {
        // A silent take has no meaningful level, and the progress line reports the floor of -90
        // dB, a finite number that JSON can carry.
        EXPECT_EQ(p["peak_db"], -90.0) << c.name;
      }
    }
  }
}

// The input fails from the start, yet one note is played in both cases: the fault is noticed after
// a take. That take is not trusted, so no progress line is written for it, and when the stream
// gives an error its text is what the message names.
TEST_F(HardwareCaptureRun, InputThatStopsDelivering) {
  struct Case {
    double stalled;
    std::optional<std::string> stream_error;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {2.5, std::nullopt,
            "The audio input stopped delivering audio \u2014 the interface may have been disconnected. Samples "
            "recorded so far were kept."},
           {2.0, std::string("overflow"), "Audio input error: overflow"},
       }) {
    fs::remove_all(out_);
    FakeRig rig;
    rig.stalled = c.stalled;
    rig.stream_failure = c.stream_error;
    const Result r = run(plan({60, 61}), rig);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.last(), Json({{"type", "capture_error"}, {"error", c.text}}));
    EXPECT_TRUE(r.of_type("capture_progress").empty());
    EXPECT_EQ(rig.notes, 1);
  }
}

TEST_F(HardwareCaptureRun, FailedWritesCountInARow) {
  // Jobs 1-2 and 4-6 name no file: two failures, a written take, then three
  // failures in a row abort with the third one's error.
  Json p = plan({60, 61, 62, 63, 64, 65, 66});
  // The indexes count from 0. Jobs 1 and 2 fail, job 3 is written and sets the count back to zero,
  // and jobs 4, 5 and 6 then make three in a row. Without the reset the run would already have
  // ended at job 4.
  for (int i : {0, 1, 3, 4, 5}) p["jobs"][static_cast<std::size_t>(i)].erase("output_filename");
  FakeRig rig;
  const Result r = run(p, rig);
  EXPECT_EQ(r.status, 0);
  const Json done = r.last();
  EXPECT_EQ(done["regions"].size(), 1u);
  EXPECT_EQ(rig.notes, 6);  // job 7 is never played
  // One reason for the abort and five failed takes. The reason stands first and the failures
  // follow in job order, so index 1 is job 1 (C4) and index 5 is job 6 (F4).
  ASSERT_EQ(done["warnings"].size(), 6u);
  // rfind with position 0 can match only at the very start, so comparing its result with 0 tests
  // for a prefix. The rest of the text is the underlying error, which the test leaves open.
  EXPECT_EQ(done["warnings"][0].get<std::string>().rfind("Three WAV writes failed in a row: ", 0), 0u);
  EXPECT_EQ(done["warnings"][1].get<std::string>().rfind("C4 v100: could not write the WAV (", 0), 0u);
  EXPECT_EQ(done["warnings"][5].get<std::string>().rfind("F4 v100: could not write the WAV (", 0), 0u);
  // A failed take leaves no file behind, not even its reserved name.
  EXPECT_EQ(sample_files(), (std::vector<std::string>{"take_62.wav"}));
}

TEST_F(HardwareCaptureRun, SameRequestedNamesAndAnEarlierRunsFile) {
  fs::create_directories(out_ / "Samples");
  { std::ofstream(out_ / "Samples" / "take_60.wav") << "earlier run"; }
  Json p = plan({60, 60, 60});
  p["jobs"][1]["rr"] = 2;
  p["jobs"][2]["rr"] = 3;
  FakeRig rig;
  const Result r = run(p, rig);
  EXPECT_EQ(r.status, 0);
  // All three jobs ask for take_60.wav, which a file not made by a resumable run already holds.
  // Each job gets the next free number, so none of the takes replaces another or the old file.
  EXPECT_EQ(sample_files(),
            (std::vector<std::string>{"take_60.wav", "take_60_2.wav", "take_60_3.wav", "take_60_4.wav"}));
  std::ifstream earlier(out_ / "Samples" / "take_60.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier run");
}

// A run sent again into the folder of one that stopped short keeps the
// takes that run finished and records only the rest: no second set under
// numbered names, every take mapped.
TEST_F(HardwareCaptureRun, ARunSentAgainKeepsTheTakesAnEarlierRunFinished) {
  // Stopped during its second note, whose take is finished all the same.
  qm::Event stop;
  FakeRig first;
  first.cancel_after_note = &stop;
  // The index counts from 0, so the cancel arrives during note 64. The takes of 60 and 62 are
  // already written, while the one in progress is dropped, as the check on take_64.wav confirms.
  first.cancel_at = 2;
  ASSERT_EQ(run(plan({60, 62, 64}), first, &stop).status, 0);
  ASSERT_FALSE(fs::exists(out_ / "Samples" / "take_64.wav"));
  const auto earlier = fs::last_write_time(out_ / "Samples" / "take_60.wav");
  FakeRig again;
  const Result r = run(plan({60, 62, 64}), again);
  EXPECT_EQ(r.status, 0);
  // The controllers are reset as in any run, but of the three notes only the missing one is sent
  // to the instrument.
  EXPECT_EQ(again.calls, (std::vector<std::string>{"reset true true false", "note 64 100"}));
  EXPECT_EQ(sample_files(), (std::vector<std::string>{"take_60.wav", "take_62.wav", "take_64.wav"}));
  // An unchanged write time shows that the kept file was not even rewritten with the same content.
  EXPECT_EQ(fs::last_write_time(out_ / "Samples" / "take_60.wav"), earlier);
  const Json done = r.last();
  ASSERT_EQ(done["regions"].size(), 3u);
  EXPECT_EQ(done["partial"], false);
  // Kept takes get a progress line as well, so a listener counting up to the total still reaches
  // it.
  EXPECT_EQ(r.of_type("capture_progress").size(), 3u);
  const std::string sfz = [&] {
    std::ifstream in(out_ / "HardwareInstrument.sfz");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const char* name : {"take_60.wav", "take_62.wav", "take_64.wav"})
    EXPECT_NE(sfz.find(name), std::string::npos) << name << "\n" << sfz;
}

// Only a run that stopped short, sent again with its own plan, keeps its
// takes: a finished run's folder, or a stopped run's sent again to another
// instrument (another MIDI port), is recorded anew under numbered names
// beside it.
TEST_F(HardwareCaptureRun, OnlyTheSamePlanResumesARunThatStoppedShort) {
  struct Case {
    const char* name;
    bool first_stops;
    const char* second_port;  // null: the first run's
  } cases[] = {{"finished, same plan", false, nullptr}, {"stopped, another instrument", true, "Another synth"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    qm::Event stop;
    FakeRig first;
    if (c.first_stops) {
      first.cancel_after_note = &stop;
      first.cancel_at = 2;
    }
    ASSERT_EQ(run(plan({60, 62}), first, &stop).status, 0);
    Json p = plan({60, 62});
    if (c.second_port != nullptr) p["hardware"]["midi_port_name"] = c.second_port;
    FakeRig again;
    const Result r = run(p, again);
    EXPECT_EQ(r.status, 0);
    // Both notes are played again, which shows that nothing of the first run was taken over.
    EXPECT_EQ(again.notes, 2);
    for (const Json& l : r.of_type("log"))
      EXPECT_EQ(l.value("message", "").find("of an earlier run kept"), std::string::npos) << l.dump();
    const Json done = r.last();
    ASSERT_EQ(done["regions"].size(), 2u);
    // The first run's take_60.wav and take_62.wav are still in the folder, so the new takes go to
    // take_60_2.wav and take_62_2.wav and the regions must point at those.
    for (const Json& region : done["regions"])
      EXPECT_NE(region["sample"].get<std::string>().find("_2.wav"), std::string::npos) << region["sample"];
  }
}

// The MIDI port leaves after two notes: the first silent take stops the run
// and names the port, the takes before it kept and mapped, instead of three
// silent notes read as a wrong channel.
TEST_F(HardwareCaptureRun, AMidiPortThatLeavesIsNamed) {
  FakeRig rig;
  // Three entries for the three notes that are played. A fourth note would wrap round to a loud
  // take, so a run that failed to stop would show up in the region count too.
  rig.takes = {{0.5, 10.0}, {0.5, 10.0}, {0.0, 0.0}};
  rig.port_gone_after = 2;
  const Result r = run(plan({60, 62, 64, 65, 67}), rig);
  EXPECT_EQ(r.status, 0);
  // One silent take is enough here, where a port that is still present would allow two and stop at
  // the third in a row.
  EXPECT_EQ(rig.notes, 3);
  const Json done = r.last();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  EXPECT_EQ(done["regions"].size(), 2u);
  EXPECT_EQ(done["partial"], true);
  ASSERT_FALSE(done["warnings"].empty());
  EXPECT_EQ(
      done["warnings"][0],
      "The MIDI port 'Fake:in' is gone: the notes sent since it went were not heard. Reconnect the instrument and "
      "send the run again; the takes recorded so far were kept.");
  EXPECT_TRUE(fs::exists(out_ / "HardwareInstrument.sfz"));
}

// A re-sent run asked to replace its takes writes over the earlier run's
// file instead of beside it under a numbered name.
TEST_F(HardwareCaptureRun, ReplaceExistingWritesOverAnEarlierRunsTake) {
  fs::create_directories(out_ / "Samples");
  { std::ofstream(out_ / "Samples" / "take_60.wav") << "earlier run"; }
  Json p = plan({60, 62});
  // The flag belongs to the single job, not to the run, so it is set on each of them.
  for (Json& job : p["jobs"]) job["replace_existing"] = true;
  FakeRig rig;
  const Result r = run(p, rig);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sample_files(), (std::vector<std::string>{"take_60.wav", "take_62.wav"}));
  // A plain WAV header takes 44 bytes, so a larger file holds audio. The text that stood there
  // before was only 11 bytes long.
  EXPECT_GT(fs::file_size(out_ / "Samples" / "take_60.wav"), 44u);
  EXPECT_EQ(r.last()["regions"][0]["fileName"], "take_60.wav");
}

// One key that never sounds over its three velocity layers counts as one
// silent note, not three in a row: the run goes on and names the key at
// its end, beside the takes that clipped.
TEST_F(HardwareCaptureRun, DeadKeysAndClippedTakesAreNamedAtTheEnd) {
  Json p = plan({});
  // Velocities vary in the inner loop, so the three layers of a key follow one another. The
  // scripted takes 4 to 6 are thus all of D4, which puts three silent takes in a row on a single
  // key, and the ninth, the hot one, is E4 at velocity 120.
  for (int note : {60, 62, 64})
    for (int velocity : {40, 80, 120})
      p["jobs"].push_back({{"note", note},
                           {"velocity", velocity},
                           {"output_filename", "t" + std::to_string(note) + "_" + std::to_string(velocity) + ".wav"}});
  const Scripted loud{0.5, 10.0}, silent{0.0, 0.0}, hot{1.2, 10.0};
  FakeRig rig;
  rig.takes = {loud, loud, loud, silent, silent, silent, loud, loud, hot};
  const Result r = run(p, rig);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rig.notes, 9);
  const Json done = r.last();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  // Nine takes less the three silent ones: the clipped take is written and mapped, and only
  // reported.
  EXPECT_EQ(done["regions"].size(), 6u);
  EXPECT_EQ(done["partial"], true);
  EXPECT_EQ(done["warnings"],
            (Json{"No audio returned for 1 key(s): D4. The instrument may not sound on them, or they were not played.",
                  "1 take(s) clipped: E4 v120. Lower the instrument's output or the input level and record them "
                  "again."}));
}

// Each take is checked as the instrument gave it, before its finishing
// takes its offset away: one holding a sample that is no number (a few, or
// all of them, which no level reads as sound) is refused by name and listed
// in failed_jobs, and the run goes on; one holding full scale as DC is
// written and named with the run and with its region.
TEST_F(HardwareCaptureRun, RefusesTakesThatAreNoNumberAndNamesFullScaleDc) {
  FakeRig rig;
  // Far into the note, where nothing of the take's finishing reaches.
  constexpr std::size_t middle = static_cast<std::size_t>(PRE_ROLL_MS * RATE / 1000.0) + RATE / 2;
  const std::vector<test::SpoiledTake> cases = test::spoiled_takes();
  std::vector<int> notes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    notes.push_back(60 + static_cast<int>(i));
    // The key of the map is the note's place in the plan, so it has to grow in step with `notes`.
    // Each function sees only a cut-out of 200 frames, frames 12700 to 12899 of 20800, which is
    // then copied back. Whatever frames it changes therefore land in the middle of the sounding
    // note, away from both ends.
    rig.spoil[static_cast<int>(i)] = [spoil = cases[i].spoil](AudioBuffer<float>& take) {
      AudioBuffer<float> part(take.channels(), 200);
      for (std::size_t c = 0; c < take.channels(); ++c)
        for (std::size_t f = 0; f < 200; ++f) part.at(c, f) = take.at(c, middle - 100 + f);
      spoil(part);
      for (std::size_t c = 0; c < take.channels(); ++c)
        for (std::size_t f = 0; f < 200; ++f) take.at(c, middle - 100 + f) = part.at(c, f);
    };
  }
  const int all_nan = 60 + static_cast<int>(cases.size());
  notes.push_back(all_nan);
  rig.spoil[static_cast<int>(cases.size())] = [](AudioBuffer<float>& take) {
    for (std::size_t c = 0; c < take.channels(); ++c)
      for (float& x : take.channel(c)) x = std::nanf("");
  };
  const Result r = run(plan(notes), rig);
  EXPECT_EQ(r.status, 0);
  const Json done = r.last();
  ASSERT_EQ(done["type"], "capture_complete") << done.dump();
  // Compares the whole text, so a warning that merely contains the expected words does not pass.
  const auto warned = [&](const std::string& text) {
    for (const Json& w : done["warnings"])
      if (w == text) return true;
    return false;
  };
  std::vector<Json> failed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "take_" + std::to_string(notes[i]) + ".wav";
    const auto region = std::find_if(done["regions"].begin(), done["regions"].end(),
                                     [&](const Json& reg) { return reg["fileName"] == name; });
    // A refused take must leave no region and no file, and it is reported twice: as a warning that
    // starts with the note and velocity, and as an entry in failed_jobs. A take that is only
    // warned about keeps its region, and the same text stands there and in the run's warnings.
    if (const auto refusal = cases[i].refusal_for(name)) {
      EXPECT_EQ(region, done["regions"].end());
      EXPECT_FALSE(fs::exists(out_ / "Samples" / name));
      EXPECT_TRUE(warned(midi_note_to_name(std::int64_t{notes[i]}) + " v100: " + *refusal)) << done["warnings"];
      failed.push_back(Json{{"note", notes[i]},
                            {"velocity", 100},
                            {"label", midi_note_to_name(std::int64_t{notes[i]})},
                            {"error", *refusal}});
      continue;
    }
    ASSERT_NE(region, done["regions"].end());
    if (const auto warning = cases[i].warning_for(name)) {
      EXPECT_EQ((*region)["warnings"], Json::array({*warning})) << region->dump();
      EXPECT_TRUE(warned(*warning)) << done["warnings"];
    } else {
      EXPECT_FALSE(region->contains("warnings")) << region->dump();
    }
  }
  // The take that is no number throughout is refused, not taken for a key
  // that does not sound.
  const std::string all_nan_name = "take_" + std::to_string(all_nan) + ".wav";
  // Every sample of the take is bad, so the expected count is channels times frames, 2 * 20800 =
  // 41600. Building a default take gives the frame count, which does not depend on the script.
  const std::string refusal = nonfinite_refusal(all_nan_name, 2 * static_cast<std::int64_t>(tone_take({}).frames()));
  failed.push_back(Json{
      {"note", all_nan}, {"velocity", 100}, {"label", midi_note_to_name(std::int64_t{all_nan})}, {"error", refusal}});
  // The entries are compared as a list, so they must come in the order of the jobs, with the take
  // that is bad throughout at the end.
  EXPECT_EQ(done["failed_jobs"], Json(failed));
  EXPECT_EQ(done["silent_count"], 0);
  for (const Json& w : done["warnings"])
    EXPECT_EQ(w.get<std::string>().find("No audio returned"), std::string::npos) << w;
}

TEST_F(HardwareCaptureRun, CancelDuringANoteKeepsWhatWasWritten) {
  qm::Event cancel;
  FakeRig rig;
  rig.cancel_after_note = &cancel;
  rig.cancel_at = 1;  // the second note
  const Result r = run(plan({60, 62, 64}), rig, &cancel);
  EXPECT_EQ(r.status, 0);
  // The cancelled note was played and is counted by the rig, but only the first one yields a
  // region and a progress line.
  EXPECT_EQ(rig.notes, 2);
  const auto logs = r.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "D4 v100: stopped during the note; the partial take was discarded.");
  const Json done = r.last();
  EXPECT_TRUE(done["cancelled"].get<bool>());
  EXPECT_TRUE(done["partial"].get<bool>());
  EXPECT_EQ(done["regions"].size(), 1u);
  EXPECT_EQ(r.of_type("capture_progress").size(), 1u);
  // The plan names no project, so the instrument file gets the default name. It is written even
  // though the run was cancelled, because one take had been finished.
  std::ifstream sfz(out_ / "HardwareInstrument.sfz");
  const std::string text(std::istreambuf_iterator<char>(sfz), {});
  EXPECT_NE(text.find("take_60.wav"), std::string::npos);

  // A cancel before the rig is ready stops at the first job's check.
  fs::remove_all(out_);
  qm::Event early;
  early.set();
  FakeRig idle;
  const Result stopped = run(plan({60}), idle, &early);
  EXPECT_EQ(idle.notes, 0);
  EXPECT_EQ(stopped.last()["cancelled"], true);
  // With no instrument file to point at, the path falls back to the output folder.
  EXPECT_EQ(stopped.last()["sfz_path"], out_.string());
  EXPECT_FALSE(fs::exists(out_ / "autosampler.json"));
}

TEST_F(HardwareCaptureRun, GapsAndMessagesBetweenNotes) {
  struct Case {
    Json hw;
    std::vector<double> levels;
    int live_calls;
    std::vector<std::string> between;  // controllers sent after each gap
  };
  // Two notes give one gap, so the counts belong to that gap alone. A gap that already equals its
  // limit leaves no time to listen, hence no call. When both silencing settings are on, only
  // controller 120 goes out, not 123 as well, and the string "yes" counts as switched on.
  const std::vector<Case> cases = {
      // Still sounding: 400, 500, 600 ms listened, then the limit.
      {{{"note_gap_ms", 0.4 * 1000}, {"max_gap_ms", 700}, {"adaptive_decay", true}}, {-10.0}, 3, {}},
      // Quiet at the second slice.
      {{{"note_gap_ms", 0}, {"max_gap_ms", 3000}, {"adaptive_decay", true}}, {-10.0, -80.0}, 2, {}},
      {{{"note_gap_ms", 0}, {"max_gap_ms", 3000}, {"adaptive_decay", false}}, {-10.0}, 0, {}},
      {{{"note_gap_ms", 500}, {"max_gap_ms", 500}, {"adaptive_decay", true}}, {-10.0}, 0, {}},
      {{{"silence_between_notes", true}, {"all_notes_off_between", true}}, {}, 0, {"cc 120 0"}},
      {{{"all_notes_off_between", "yes"}}, {}, 0, {"cc 123 0"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    FakeRig rig;
    rig.levels = c.levels;
    const Result r = run(plan({60, 62}, c.hw), rig);
    EXPECT_EQ(r.status, 0) << c.hw.dump();
    // One gap only: none after the last job.
    EXPECT_EQ(rig.live_calls, c.live_calls) << c.hw.dump();
    // The log also holds the reset and the notes, so only the controller messages are picked out
    // for comparison.
    std::vector<std::string> sent;
    for (const auto& call : rig.calls)
      if (call.rfind("cc ", 0) == 0) sent.push_back(call);
    EXPECT_EQ(sent, c.between) << c.hw.dump();
  }
}

TEST_F(HardwareCaptureRun, ProgramChangeOnlyWhenGiven) {
  // Program 0 is a real program and has to be sent, while null means that none was chosen. A check
  // for a value that is merely nonzero would lose the first.
  for (const Json& program : {Json(0), Json(nullptr)}) {
    fs::remove_all(out_);
    FakeRig rig;
    const Result r = run(plan({60}, {{"program_change", program}, {"bank_msb", 1}, {"patch_settle_ms", 0}}), rig);
    EXPECT_EQ(r.status, 0);
    // Both sides are yes-or-no answers: the program change must come first in the log when 0 was
    // given and must not when it was null. In the second case the reset comes first, so front()
    // always has an entry. The bank's lower part was never given and is logged as null.
    EXPECT_EQ(rig.calls.front() == "program 0 1 null", program == 0) << program.dump();
  }
}

TEST_F(HardwareCaptureRun, AttackNotFoundAndLatencyLearning) {
  // The first take's attack lies beyond the search window: it falls back,
  // is still written, and fixes the latency at 0.0 for the run.
  FakeRig rig;
  // At 700 ms the first tone starts outside the 500 ms search but still inside the one-second
  // take, so the take has sound and is not counted as silent. The second starts 640 frames after
  // its note-on, well within the search.
  rig.takes = {{0.5, 700.0}, {0.5, 40.0}};
  const Result r = run(plan({60, 62}, {{"onset_search_ms", 500}}), rig);
  EXPECT_EQ(r.status, 0);
  const Json done = r.last();
  ASSERT_EQ(done["regions"].size(), 2u);
  EXPECT_EQ(done["regions"][0]["alignment"], "fallback");
  EXPECT_EQ(done["regions"][0]["roundTripLatencyMs"], 0.0);
  EXPECT_EQ(done["warnings"], Json::array({"C4 v100: attack not detected, aligned by timing."}));
  EXPECT_EQ(done["regions"][1]["alignment"], "aligned");
  // The second take is measured from its own attack, so the 0.0 of the fallback before it does not
  // show up here.
  EXPECT_NEAR(done["regions"][1]["roundTripLatencyMs"].get<double>(), 40.0, 1.5);
}

TEST_F(HardwareCaptureRun, WarningsFromTheDeviceAndTheFiles) {
  FakeRig rig;
  rig.device_rate = 44100;
  // The sidecar's name is taken by a folder: the instrument files fail.
  fs::create_directories(out_ / "autosampler.json" / "x");
  const Result r = run(plan({60}), rig);
  EXPECT_EQ(r.status, 0);
  const Json done = r.last();
  ASSERT_EQ(done["warnings"].size(), 2u);
  EXPECT_EQ(done["warnings"][0],
            "Recording at 16000 Hz on a device whose native rate is 44100 Hz \u2014 the system is resampling.");
  EXPECT_EQ(done["warnings"][1].get<std::string>().rfind("Failed to write project files: ", 0), 0u);
  EXPECT_EQ(done["sfz_path"], out_.string());
  // The only take was written and has its region, yet the run counts as partial because the
  // instrument files are missing.
  EXPECT_TRUE(done["partial"].get<bool>());
  EXPECT_EQ(done["regions"].size(), 1u);
}

TEST_F(HardwareCaptureRun, RefusalsAndFailures) {
  {
    FakeRig rig;
    Json empty = plan({});
    const Result r = run(empty, rig);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.opened);
    // The complete output is this single line: the refusal comes before the ready message and
    // before the rig is asked for.
    EXPECT_EQ(r.lines, (std::vector<Json>{{{"type", "capture_error"}, {"error", "The sampling plan is empty."}}}));
  }
  // Names that contain a path separator, lead to a parent folder or hold a line break are refused,
  // as the name becomes part of a file name in the output folder.
  for (const char* name : {"../evil", "a/b", "..", "bad\nname"}) {
    FakeRig rig;
    Json p = plan({60});
    p["project_name"] = name;
    const Result r = run(p, rig);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.opened) << name;
    EXPECT_EQ(r.last()["error"].get<std::string>().rfind("Invalid project name: ", 0), 0u) << name;
  }
  {
    // No output folder, or a number where one is needed: no line at all.
    FakeRig rig;
    Json p = plan({60});
    p.erase("output_dir");
    // These errors leave run_capture as exceptions and are not turned into a capture_error line;
    // reporting them is left to the caller.
    EXPECT_THROW(run(p, rig), qm::Error);
    Json q = plan({60}, {{"pre_roll_ms", "soon"}});
    EXPECT_THROW(run(q, rig), qm::Error);
    EXPECT_EQ(rig.finished, 0);
  }
  {
    // A MIDI send that fails mid-run: capture_error with the error's kind,
    // and the take already written is still mapped.
    fs::remove_all(out_);
    FakeRig rig;
    rig.fail_cc = CC_ALL_SOUND_OFF;
    // The silencing message is sent in the gap, so the first note is already recorded and written
    // when the send fails. Unlike an abort rule with takes in hand, an exception ends the run with
    // status 1, but the rig is still finished once and the instrument file still written.
    const Result r = run(plan({60, 62}, {{"silence_between_notes", true}}), rig);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.last(), Json({{"type", "capture_error"},
                              {"error", "RuntimeError: MIDI send failed (port disconnected?): gone"}}));
    EXPECT_EQ(rig.finished, 1);
    EXPECT_TRUE(fs::exists(out_ / "HardwareInstrument.sfz"));
  }
}

}  // namespace
}  // namespace qm::sampling
