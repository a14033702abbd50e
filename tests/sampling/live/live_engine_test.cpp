// The live engine in process, on the test synth, with no audio device: the
// tests drive the audio callback themselves and read what the command loop
// leaves in the MIDI queue.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "live_support.hpp"
#include "model/audio_io.hpp"
#include "qm_test_plugins.hpp"
#include "sampling/live/live_capture.hpp"
#include "sampling/live/live_engine.hpp"
#include "tests/tools/release_start.hpp"

#include <portaudio.h>

namespace qm::sampling {
namespace {

using plughost::MidiMessage;
using namespace std::chrono_literals;

class LiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    engine.reset();
    plugin = std::make_unique<plughost::VST3Plugin>(QM_TEST_SYNTH_BUNDLE);
    engine = std::make_unique<LiveEngine>(*plugin, LiveSettings{}, [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    engine->running.set();
  }

  // One callback block; returns the interleaved output.
  std::vector<float> block(int frames = 128, unsigned long status = 0) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 2, 99.0f);
    engine->audio_callback(out.data(), frames, status);
    return out;
  }
  static float peak(const std::vector<float>& out, int channel) {
    float p = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < out.size(); i += 2) p = std::max(p, std::fabs(out[i]));
    return p;
  }
  // Peak of the next `n` blocks.
  float play(int n) {
    float p = 0;
    for (int i = 0; i < n; ++i) p = std::max(p, peak(block(), 0));
    return p;
  }

  // Runs the command loop over `lines` (then end of input) and returns the
  // events and the MIDI messages it queued.
  std::vector<MidiMessage> commands(const std::vector<Json>& lines) {
    LineQueue q;
    for (const auto& l : lines) q.push(l.is_string() ? l.get<std::string>() : l.dump());
    q.push_end();
    engine->running.set();  // an earlier end of input cleared it
    engine->command_loop(q);
    std::vector<MidiMessage> midi;
    MidiMessage m;
    while (engine->midi_queue.pop(m)) midi.push_back(m);
    return midi;
  }
  // Drives the engine's callback on a thread of its own, a 128-frame block
  // every `period` on average (real time at 48 kHz), until stop() or the
  // end of the scope; `after_block` runs after each block (a test's stall)
  // and `before_block` before it. Blocks a busy machine held up are made up
  // for, up to 100 ms of them, as an audio server keeps its pace; a longer
  // stall drops them, as a server skips its cycles.
  class AudioThread {
   public:
    explicit AudioThread(LiveEngine& engine, std::function<void()> after_block = {},
                         std::chrono::microseconds period = std::chrono::microseconds(2667),
                         std::function<void()> before_block = {})
        : thread_(
              [this, &engine, after_block = std::move(after_block), period, before_block = std::move(before_block)] {
                std::vector<float> buffer(256);
                auto next = std::chrono::steady_clock::now();
                while (!stop_) {
                  if (before_block) before_block();
                  engine.audio_callback(buffer.data(), 128, 0);
                  if (after_block) after_block();
                  next += period;
                  const auto now = std::chrono::steady_clock::now();
                  if (now > next + 100ms) next = now;
                  std::this_thread::sleep_until(next);
                }
              }) {}
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;
    ~AudioThread() { stop(); }
    void stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  // A plan of one A4 take held `sustain` seconds, with its release take.
  static Json one_note_with_release(const testing::OutputFolder& out, const char* name, double sustain,
                                    double release) {
    return {{"output_dir", out.path.string()},
            {"project_name", name},
            {"sustain_time", sustain},
            {"release_time", release},
            {"add_release", true},
            {"jobs", Json::array({testing::capture_job(69, 100, 0, 127)})}};
  }
  // What the run ended with, if not a completion.
  std::string capture_error_text() {
    const auto errors = of_type("capture_error");
    return errors.empty() ? std::string() : errors[0].dump();
  }

  std::vector<Json> of_type(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }

  std::unique_ptr<plughost::Plugin> plugin;
  std::unique_ptr<LiveEngine> engine;
  std::mutex mu;
  std::vector<Json> events;
};

// ---- callback ------------------------------------------------------------------

TEST_F(LiveEngineTest, ClosedGateIsSilentAndKeepsQueuedNotesForTheFirstOpenBlock) {
  engine->midi_queue.push(MidiMessage::note_on(0, 69, 127));
  auto out = block();
  EXPECT_EQ(peak(out, 0), 0.0f);
  EXPECT_EQ(engine->callbacks.load(), 0);
  EXPECT_FALSE(engine->callback_running.load());
  engine->callback_gate.set();
  const float first = play(2);
  EXPECT_GT(first, 0.1f);
  EXPECT_EQ(engine->callbacks.load(), 2);
  EXPECT_TRUE(engine->processblock_called.load());
}

TEST_F(LiveEngineTest, GainScalesOutputMetersAndVerificationButNotTheCaptureCopy) {
  engine->callback_gate.set();
  engine->midi_queue.push(MidiMessage::note_on(0, 69, 127));
  play(20);  // past the attack
  const float at_0db = play(4);
  engine->capture.prepare(48000, 2, engine->capture_max_frames);
  engine->capture.set_active(true);
  engine->gain_db.store(-6.0);
  engine->last_left_peak.store(0.0f);
  engine->verification_active.set();
  const float at_minus6 = play(4);
  engine->capture.set_active(false);
  EXPECT_NEAR(at_minus6 / at_0db, 0.501187, 0.01);
  EXPECT_NEAR(engine->last_left_peak.load(), at_minus6, 1e-6);
  EXPECT_NEAR(engine->verification_peak[0].load(), at_minus6, 1e-6);
  std::vector<float> copy;
  EXPECT_EQ(engine->capture.drain_into(copy), 4u * 128u);
  float cap = 0;
  for (float v : copy) cap = std::max(cap, std::fabs(v));
  EXPECT_NEAR(cap, at_0db, at_0db * 0.02) << "the copy is taken before the gain";
}

// The tap marks the first stored block that plays a note after the capture
// side asked for one: blocks before it, a note before the asking and a
// note-off are not it. The take's limit counts from that block.
TEST_F(LiveEngineTest, TheTapMarksTheBlockThatStartsTheTakesNote) {
  engine->callback_gate.set();
  engine->capture.prepare(48000, 2, 5 * 128);
  engine->capture.set_active(true);
  play(3);
  EXPECT_EQ(engine->capture.note_on_frame(), -1);
  engine->midi_queue.push(MidiMessage::note_on(0, 60, 100));
  play(1);  // a note, but none was asked for yet
  EXPECT_EQ(engine->capture.note_on_frame(), -1);
  engine->capture.expect_note_on();
  engine->midi_queue.push(MidiMessage::note_off(0, 60));
  play(1);
  EXPECT_EQ(engine->capture.note_on_frame(), -1);
  engine->midi_queue.push(MidiMessage::note_on(0, 64, 100));
  play(1);
  EXPECT_EQ(engine->capture.note_on_frame(), 5 * 128);
  engine->midi_queue.push(MidiMessage::note_on(0, 67, 100));
  play(1);  // a later note leaves the mark
  EXPECT_EQ(engine->capture.note_on_frame(), 5 * 128);
  // Five blocks of the take fit, counted from its note, not from the arming.
  play(3);
  EXPECT_FALSE(engine->capture.overflow());
  play(1);
  EXPECT_TRUE(engine->capture.overflow());
  engine->capture.set_active(false);
  std::vector<float> copy;
  EXPECT_EQ(engine->capture.drain_into(copy), 10u * 128u);
}

// Takes that pass the tap's limit, through the capture run with the callback
// driven at about real time: the block that would pass the limit and every
// later one are dropped, the region says so and the run logs it instead of
// failing, and the next take records from its own start again.
TEST_F(LiveEngineTest, TakesPastTheCaptureLimitAreTruncatedLoggedAndTheNextOneRecordsAgain) {
  testing::OutputFolder out;
  engine->callback_gate.set();
  engine->capture_max_frames = 12000;  // a quarter of a second at 48 kHz
  AudioThread audio(*engine, {}, std::chrono::microseconds(2600));
  Json plan = {{"output_dir", out.path.string()},
               {"project_name", "Limit"},
               {"sustain_time", 1.5},
               {"jobs", Json::array({testing::capture_job(69, 100, 0, 127), testing::capture_job(57, 100, 0, 127)})}};
  run_capture(*engine, plan);
  audio.stop();

  EXPECT_TRUE(of_type("capture_error").empty()) << of_type("capture_error")[0];
  const auto done = of_type("capture_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["failed_jobs"], Json::array());
  EXPECT_EQ(done[0]["partial"], false);
  const Json& regions = done[0]["regions"];
  ASSERT_EQ(regions.size(), 2u);
  for (const Json& region : regions) {
    EXPECT_EQ(region["truncated"], true) << region;
    const auto [audio_data, rate] = model::load_audio_as_channel_first(region["absolute_path"].get<std::string>());
    EXPECT_EQ(rate, 48000);
    // Whole blocks up to the limit: 93 of 128 frames; the 94th would pass it.
    EXPECT_EQ(audio_data.frames(), 93u * 128u) << region["fileName"];
  }
  int logged = 0;
  for (const Json& e : of_type("log"))
    if (e.dump().find("capture exceeded the 10-minute safety limit and was truncated.") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 2);
  EXPECT_FALSE(engine->capture.active());
}

// The audio stream stalls for 150 ms while a take's note is held: the note
// is still held for the 0.6 s of the stream's audio asked, not 150 ms less
// as the wall clock would have it, the held take ends at the block that
// played the note-off and the release take starts there, at the level the
// note was held at.
TEST_F(LiveEngineTest, AReleaseTakeStartsAtTheBlockThatPlayedTheNoteOff) {
  testing::OutputFolder out;
  engine->callback_gate.set();
  AudioThread audio(*engine, [this, stalled = false, after_note = 0]() mutable {
    if (engine->capture.note_on_frame() >= 0 && !stalled && ++after_note == 40) {
      stalled = true;
      std::this_thread::sleep_for(150ms);
    }
  });
  Json plan = one_note_with_release(out, "Stall", 0.6, 0.4);
  run_capture(*engine, plan);
  audio.stop();

  const auto done = of_type("capture_complete");
  ASSERT_EQ(done.size(), 1u) << capture_error_text();
  const Json& regions = done[0]["regions"];
  ASSERT_EQ(regions.size(), 2u) << regions.dump();
  const auto load = [](const Json& r) { return model::load_audio_as_channel_first(r["absolute_path"]).first; };
  const AudioBuffer<double> held = load(regions[0]), release = load(regions[1]);
  ASSERT_EQ(regions[1]["trigger"], "release");
  const std::int64_t heard = engine->capture.note_off_frame() - engine->capture.note_on_frame();
  EXPECT_EQ(static_cast<std::int64_t>(held.frames()), heard);
  EXPECT_GE(heard, static_cast<std::int64_t>(0.6 * 48000));
  // The capture thread queues the note-off once it sees the frames (a busy
  // machine may hold it up a while).
  EXPECT_LT(heard, static_cast<std::int64_t>(0.9 * 48000));
  // The held level, away from the closing fade, against the release take's
  // first 5 ms (its rise of RELEASE_FADE_IN_S left aside).
  const auto peak = [](const AudioBuffer<double>& a, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t f = from; f < std::min(to, a.frames()); ++f) p = std::max(p, std::fabs(a.at(0, f)));
    return p;
  };
  const double held_level = peak(held, held.frames() / 2, held.frames() / 2 + 2400);
  const double release_start = peak(release, 0, 240);
  ASSERT_GT(held_level, 0.05);
  EXPECT_GT(release_start, held_level * 0.8) << 20.0 * std::log10(release_start / held_level) << " dB";
}

// A held take that holds samples that are no number is refused, and its
// release take goes with it: a run whose only note it was is an error that
// leaves no take, as an instrument of release takes alone plays nothing.
TEST_F(LiveEngineTest, ARefusedHeldTakeTakesItsReleaseTakeWithIt) {
  testing::OutputFolder out;
  engine->callback_gate.set();
  AudioThread audio(*engine, [this, spoiled = false, after_note = 0]() mutable {
    if (engine->capture.note_on_frame() < 0 || spoiled || ++after_note != 20) return;
    spoiled = true;
    std::vector<float> nan(64, std::nanf(""));
    const float* rows[2] = {nan.data(), nan.data()};
    engine->capture.offer(rows, 64);
  });
  run_capture(*engine, one_note_with_release(out, "Spoiled", 0.4, 0.2));
  audio.stop();

  ASSERT_TRUE(of_type("capture_complete").empty()) << of_type("capture_complete")[0].dump();
  const std::string error = capture_error_text();
  EXPECT_NE(error.find("All 1 capture job(s) failed. First error: "), std::string::npos) << error;
  EXPECT_NE(error.find(" sample(s) are not numbers (NaN or infinity); nothing was written"), std::string::npos)
      << error;
  std::vector<std::string> files;
  if (std::filesystem::exists(out.path / "Samples"))
    for (const auto& e : std::filesystem::directory_iterator(out.path / "Samples"))
      files.push_back(e.path().filename().string());
  EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
}

// A stream that plays 2.7 ms of audio every 4 ms or more (a loaded
// machine's audio server, late on every cycle): the note is still held for
// the 0.5 s of audio asked and the release take runs its 0.3 s, where the
// wall clock gave a note of 0.3 s that was mapped as whole; nothing is
// recorded again, as nothing was damaged.
TEST_F(LiveEngineTest, ATakeOnAStreamSlowerThanTheWallClockHoldsItsNoteAsLongAsAsked) {
  testing::OutputFolder out;
  engine->callback_gate.set();
  AudioThread audio(*engine, [] { std::this_thread::sleep_for(4ms); });
  Json plan = one_note_with_release(out, "Slow", 0.5, 0.3);
  run_capture(*engine, plan);
  audio.stop();

  const auto done = of_type("capture_complete");
  ASSERT_EQ(done.size(), 1u) << capture_error_text();
  EXPECT_EQ(done[0]["partial"], false) << done[0]["failed_jobs"];
  const Json& regions = done[0]["regions"];
  ASSERT_EQ(regions.size(), 2u) << regions.dump();
  const auto frames = [](const Json& r) {
    return model::load_audio_as_channel_first(r["absolute_path"].get<std::string>()).first.frames();
  };
  EXPECT_GE(frames(regions[0]), 0.5 * 48000);
  EXPECT_GE(frames(regions[1]), 0.3 * 48000);
  for (const Json& e : of_type("log"))
    EXPECT_EQ(e.value("message", "").find("recording it again"), std::string::npos) << e["message"];
}

// The test synth delaying its output by the latency it reports: a
// real-time take split at the heard note-off gives the held take every frame
// up to it and a release take that starts there, with or without latency,
// as the offline road's does.
TEST_F(LiveEngineTest, ALatentInstrumentsReleaseTakeStartsAtItsNoteOff) {
  for (const int latency : {0, 64, 1000}) {
    SCOPED_TRACE("latency " + std::to_string(latency));
    testing::OutputFolder out;
    plugin->parameter("Latency").set_value(latency);
    engine->latency_samples = latency;
    engine->latency_resolved.set();
    engine->callback_gate.set();
    AudioThread audio(*engine);
    const Json plan = one_note_with_release(out, "Latent", 0.4, 0.3);
    run_capture(*engine, plan);
    audio.stop();
    const auto done = of_type("capture_complete");
    ASSERT_FALSE(done.empty());
    const Json& regions = done.back()["regions"];
    ASSERT_EQ(regions.size(), 2u) << regions.dump();
    const auto load = [](const Json& r) { return model::load_audio_as_channel_first(r["absolute_path"]).first; };
    const AudioBuffer<double> held = load(regions[0]), release = load(regions[1]);
    EXPECT_EQ(static_cast<std::int64_t>(held.frames()),
              engine->capture.note_off_frame() - engine->capture.note_on_frame());
    EXPECT_NEAR(testtools::release_start_after_note_off(held, release, 69, 48000.0), 1.0, 2.0);
  }
}

// A run whose worker stops during its third take, then the same plan again:
// the whole takes are kept as they were (the two notes), a legato pair
// recorded in part (one of its two round robins) is recorded again whole,
// and the folder ends with one take under each asked name.
TEST_F(LiveEngineTest, AStoppedCaptureRunOfThePlanResumes) {
  namespace fs = std::filesystem;
  testing::OutputFolder out;
  engine->callback_gate.set();
  AudioThread audio(*engine);
  const auto legato = [](int source, int target, const char* direction, int rr, int rr_count, const char* name) {
    return Json{{"kind", "legato"},       {"source", source}, {"target", target},     {"velocity", 100},
                {"direction", direction}, {"rr", rr},         {"rr_count", rr_count}, {"output_filename", name}};
  };
  const Json plan = {{"output_dir", out.path.string()},
                     {"project_name", "Resumed"},
                     {"sustain_time", 0.2},
                     {"release_time", 0.1},
                     {"add_release", true},
                     {"jobs", Json::array({testing::capture_job(60, 100, 0, 127), testing::capture_job(64, 100, 0, 127),
                                           legato(60, 64, "up", 1, 2, "LegUp_E4_rr1.wav"),
                                           legato(60, 64, "up", 2, 2, "LegUp_E4_rr2.wav"),
                                           legato(64, 60, "down", 1, 1, "LegDwn_C4.wav")})}};
  const auto progress = [this] { return of_type("capture_progress").size(); };
  std::thread stopper([&] {
    // Inside the third take, which runs to its end: the run stops before
    // the fourth.
    while (progress() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine->running.clear();
  });
  run_capture(*engine, plan);
  stopper.join();
  const fs::path samples = out.path / "Samples";
  std::map<std::string, std::string> first;
  for (const auto& e : fs::directory_iterator(samples)) first[e.path().filename().string()] = read_file(e.path());
  ASSERT_EQ(first.size(), 5u) << "two held takes, their release takes and one legato take";
  // Dated back: a take written again is dated now.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& [name, bytes] : first) fs::last_write_time(samples / name, long_ago);

  engine->running.set();
  run_capture(*engine, plan);
  audio.stop();
  const auto done = of_type("capture_complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["partial"], false) << done[1].dump();
  EXPECT_EQ(done[1]["regions"].size(), 7u);
  bool said = false;
  for (const Json& e : of_type("log")) said = said || e["message"] == "2 takes of an earlier run kept";
  EXPECT_TRUE(said);
  std::map<std::string, std::string> last;
  for (const auto& e : fs::directory_iterator(samples)) last[e.path().filename().string()] = read_file(e.path());
  std::set<std::string> names;
  for (const auto& [name, bytes] : last) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"Cap_60_100.wav", "Cap_60_100_rel.wav", "Cap_64_100.wav", "Cap_64_100_rel.wav",
                                   "LegUp_E4_rr1.wav", "LegUp_E4_rr2.wav", "LegDwn_C4.wav"}));
  for (const char* kept : {"Cap_60_100.wav", "Cap_60_100_rel.wav", "Cap_64_100.wav", "Cap_64_100_rel.wav"}) {
    EXPECT_TRUE(last[kept] == first[kept]) << kept << " was recorded again";
    EXPECT_EQ(fs::last_write_time(samples / kept), long_ago) << kept << " was written again";
  }
  EXPECT_GT(fs::last_write_time(samples / "LegUp_E4_rr1.wav"), long_ago) << "a pair recorded in part is recorded again";
  EXPECT_FALSE(fs::exists(out.path / ".sampling-run.jsonl")) << "the run reached its end";
}

// ---- damaged takes ------------------------------------------------------------

// What the audio thread does to a damaged take, once its note has reached the
// instrument (or, for a lost note, all the while the take records).
enum class Harm {
  Stall,       // the stream stops for longer than the take may wait
  Busy,        // another thread is inside the instance when blocks come
  LostFrames,  // the recording cannot keep a block
  NoteLost,    // the take's note-on never reaches the instrument
  Stuck,       // the instrument stays inside the process call its note-on came in
  SilentNote,  // the note is silent, on an instrument heard sounding before
};

// The faulty synth's note that holds it 2 s inside its process call
// (FAULT_STALL_NOTE of the test plug-ins, whose header needs the SDK's).
constexpr int FAULTY_STALL_NOTE = 22;

struct DamageCase {
  const char* name;
  Harm harm;
  const char* reason;  // in the failed job's error
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class LiveEngineDamageTest : public LiveEngineTest, public ::testing::WithParamInterface<DamageCase> {};

// Volume 0 through controller 7 silences the test synth.
MidiMessage volume(int value) { return MidiMessage::control_change(0, 7, value); }

// Plays a note through the audio thread until the synth is heard.
void sound_once(LiveEngine& engine) {
  engine.midi_queue.push(MidiMessage::note_on(0, 60, 100));
  for (int i = 0; i < 500 && !engine.has_sounded.load(); ++i) std::this_thread::sleep_for(2ms);
  engine.midi_queue.push(MidiMessage::note_off(0, 60, 0));
  ASSERT_TRUE(engine.has_sounded.load());
}

// Three takes, A4, A3 and E4; the first take of A4 is damaged once and is
// recorded again whole, every take of A3 is damaged and the job fails,
// naming why, with no file mapped; E4 is recorded once. The run still
// completes, partial, and every take it maps is as long as asked.
TEST_P(LiveEngineDamageTest, ADamagedTakeIsRecordedAgainOnceThenNamed) {
  const DamageCase& c = GetParam();
  if (c.harm == Harm::Stuck) {
    // The faulty build of the synth, the same instrument with notes that
    // hold it inside its process call.
    engine.reset();
    plugin = std::make_unique<plughost::VST3Plugin>(QM_TEST_FAULTY_BUNDLE);
    engine = std::make_unique<LiveEngine>(*plugin, LiveSettings{}, [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    engine->running.set();
  }
  testing::OutputFolder out;
  engine->callback_gate.set();
  // The capture is first armed for the run's first note played unheard
  // (to hear it die away), then for each take.
  const std::set<int> damaged_takes = {2, 4, 5};  // A4, A3 and A3 again
  int take = 0;
  bool was_active = false, damaged = false, acted = false;
  std::int64_t last_total = 0;
  const auto before = [&] {
    const bool active = engine->capture.active();
    // A take's tap only grows: one that shrank was armed again while this
    // thread did not look.
    const std::int64_t total = engine->capture.frames_total();
    const bool rearmed = active && was_active && total < last_total;
    last_total = total;
    if (active && (!was_active || rearmed)) {
      damaged = damaged_takes.count(++take) != 0;
      acted = false;
      if (damaged && c.harm == Harm::SilentNote) engine->midi_queue.push(volume(0));
    }
    if (!active && was_active && damaged && c.harm == Harm::SilentNote) engine->midi_queue.push(volume(127));
    was_active = active;
    if (!active || !damaged || (c.harm != Harm::NoteLost && c.harm != Harm::Stuck)) return;
    std::vector<MidiMessage> kept;
    MidiMessage m;
    while (engine->midi_queue.pop(m)) {
      // The test synth stays inside its process call for seconds on this
      // note, longer than the take waits for its note.
      if (m.type == MidiMessage::Type::NoteOn && c.harm == Harm::Stuck)
        kept.push_back(MidiMessage::note_on(0, FAULTY_STALL_NOTE, 100));
      else if (m.type != MidiMessage::Type::NoteOn) kept.push_back(m);
    }
    for (const auto& k : kept) engine->midi_queue.push(k);
  };
  const auto after = [&] {
    if (!damaged || !engine->capture.active()) return;
    if (acted || engine->capture.note_on_frame() < 0) return;
    acted = true;
    if (c.harm == Harm::Stall) {
      // Until the take gives up on the stream (twice its 0.4 s and a
      // second), and no longer than 5 s.
      for (int i = 0; i < 500 && engine->capture.active(); ++i) std::this_thread::sleep_for(10ms);
    } else if (c.harm == Harm::Busy) {
      // A render of the same performance holds the instance while blocks
      // come, until one of them has found it busy.
      std::atomic<bool> done{false};
      const std::int64_t busy = engine->busy_blocks.load();
      std::thread other([&] {
        (void)plugin->render(
            {}, plughost::RenderOptions{
                    .duration = 2.0, .sample_rate = 48000, .num_channels = 2, .buffer_size = 128, .reset = false});
        done = true;
      });
      std::vector<float> buffer(256);
      while (engine->busy_blocks.load() == busy && !done) {
        engine->audio_callback(buffer.data(), 128, 0);
        std::this_thread::sleep_for(100us);
      }
      other.join();
    } else if (c.harm == Harm::LostFrames) {
      // More than the tap's ring holds between two drains.
      std::vector<float> left(3 * 48000), right(3 * 48000);
      const float* rows[2] = {left.data(), right.data()};
      engine->capture.offer(rows, 3 * 48000);
    }
  };
  AudioThread audio(*engine, after, std::chrono::microseconds(2667), before);
  if (c.harm == Harm::SilentNote) sound_once(*engine);
  if (HasFatalFailure()) return;
  Json plan = {{"output_dir", out.path.string()},
               {"project_name", "Damaged"},
               {"sustain_time", 0.4},
               {"jobs", Json::array({testing::capture_job(69, 100, 0, 127), testing::capture_job(57, 100, 0, 127),
                                     testing::capture_job(64, 100, 0, 127)})}};
  run_capture(*engine, plan);
  audio.stop();

  ASSERT_TRUE(of_type("capture_error").empty()) << of_type("capture_error")[0];
  const auto done = of_type("capture_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["partial"], true);
  const Json& failed = done[0]["failed_jobs"];
  ASSERT_EQ(failed.size(), 1u) << failed;
  EXPECT_EQ(failed[0]["note"], 57);
  const std::string why = failed[0]["error"].get<std::string>();
  EXPECT_NE(why.find("damaged twice"), std::string::npos) << why;
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  // A plug-in stuck in its process call is no load of the machine's.
  EXPECT_EQ(why.find("machine less loaded") == std::string::npos, c.harm == Harm::Stuck) << why;
  std::set<std::int64_t> mapped;
  for (const Json& region : done[0]["regions"]) {
    mapped.insert(region["pitch_keycenter"].get<std::int64_t>());
    const auto audio_data = model::load_audio_as_channel_first(region["absolute_path"].get<std::string>()).first;
    // The note as long as asked, in the stream's own frames.
    EXPECT_GE(audio_data.frames(), 0.4 * 48000) << region["fileName"];
    double p = 0.0;
    for (std::size_t f = 0; f < audio_data.frames(); ++f) p = std::max(p, std::fabs(audio_data.at(0, f)));
    EXPECT_GT(p, 0.05) << region["fileName"];
  }
  EXPECT_EQ(mapped, (std::set<std::int64_t>{64, 69}));
  EXPECT_FALSE(std::filesystem::exists(out.path / "Samples" / "Cap_57_100.wav"));
  std::vector<std::string> retaken;
  for (const Json& e : of_type("log")) {
    const std::string m = e.value("message", "");
    if (m.find("; recording it again.") != std::string::npos) retaken.push_back(m.substr(0, m.find(':')));
  }
  EXPECT_EQ(retaken, (std::vector<std::string>{"A4 v100", "A3 v100"}));
}

INSTANTIATE_TEST_SUITE_P(
    , LiveEngineDamageTest,
    ::testing::Values(DamageCase{"StalledStream", Harm::Stall, "stalled"},
                      DamageCase{"BusyInstance", Harm::Busy, "busy"},
                      DamageCase{"LostFrames", Harm::LostFrames, "lost"},
                      DamageCase{"NoteNeverReached", Harm::NoteLost, "never reached"},
                      DamageCase{"StuckInItsProcessCall", Harm::Stuck, "stuck in its process call"},
                      DamageCase{"SilentNoteOfASoundingSynth", Harm::SilentNote, "though the plug-in sounds"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// An instrument that never sounds (a checker, or one silent by design)
// keeps its silent takes and its run completes: on a stream that keeps its
// pace (here ahead of the wall clock, as a busy machine cannot make it late)
// each take is recorded once; on a stream that runs late its silence says
// nothing of the instrument, so every take is recorded again once, and then
// kept with a line in the stream that names it.
TEST_F(LiveEngineTest, AnInstrumentThatNeverSoundsKeepsItsSilentTakesAndALateStreamNamesThem) {
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "late stream" : "stream at pace");
    SetUp();
    testing::OutputFolder out;
    engine->callback_gate.set();
    AudioThread audio(
        *engine,
        [late] {
          if (late) std::this_thread::sleep_for(5ms);
        },
        late ? std::chrono::microseconds(2667) : std::chrono::microseconds(1000));
    engine->midi_queue.push(volume(0));
    Json plan = {{"output_dir", out.path.string()},
                 {"project_name", "Silent"},
                 {"sustain_time", 0.3},
                 {"jobs", Json::array({testing::capture_job(60, 100, 0, 127), testing::capture_job(64, 100, 0, 127)})}};
    run_capture(*engine, plan);
    audio.stop();
    EXPECT_FALSE(engine->has_sounded.load());
    std::vector<std::string> retaken;
    for (const Json& e : of_type("log")) {
      const std::string m = e.value("message", "");
      if (m.find("; recording it again.") != std::string::npos) retaken.push_back(m.substr(0, m.find(':')));
    }
    std::vector<std::string> named;
    for (const Json& e : of_type("log")) {
      const std::string m = e.value("message", "");
      if (m.find("ran late") != std::string::npos && m.find("the silent take is kept") != std::string::npos)
        named.push_back(m.substr(0, m.find(':')));
    }
    if (late) {
      EXPECT_EQ(retaken, (std::vector<std::string>{"C4 v100", "E4 v100"}));
      EXPECT_EQ(named, (std::vector<std::string>{"C4 v100", "E4 v100"}));
    } else {
      EXPECT_TRUE(retaken.empty()) << retaken.front();
      EXPECT_TRUE(named.empty()) << named.front();
    }
    const auto done = of_type("capture_complete");
    ASSERT_EQ(done.size(), 1u) << capture_error_text();
    EXPECT_EQ(done[0]["partial"], false);
    ASSERT_EQ(done[0]["regions"].size(), 2u);
    for (const Json& region : done[0]["regions"]) {
      const auto take = model::load_audio_as_channel_first(region["absolute_path"].get<std::string>()).first;
      EXPECT_GE(take.frames(), 0.3 * 48000) << region["fileName"];
    }
  }
}

// The stream keeps how long the instance has been silent up to its last
// block: a note, a state going in or a failing block starts it again, the
// clock does not, and a closed gate hears nothing.
TEST_F(LiveEngineTest, SilentOutputCountsQuietBlocksSinceTheLastSoundMessageOrState) {
  const double block_ms = 128.0 * 1000.0 / 48000.0;
  EXPECT_EQ(engine->silent_output_ms(), 0.0);
  block();
  EXPECT_EQ(engine->silent_output_ms(), 0.0) << "a closed gate renders nothing";
  engine->callback_gate.set();
  play(10);
  EXPECT_NEAR(engine->silent_output_ms(), 10 * block_ms, 1e-9);

  engine->midi_queue.push(MidiMessage::note_on(0, 69, 127));
  play(1);
  EXPECT_EQ(engine->silent_output_ms(), 0.0);
  engine->midi_queue.push(MidiMessage::note_off(0, 69));
  // The release dies away; once it has, the silence counts from there.
  int blocks = 0;
  while (engine->silent_output_ms() == 0.0 && blocks < 2000) {
    play(1);
    ++blocks;
  }
  ASSERT_LT(blocks, 2000) << "the release never fell silent";
  EXPECT_GT(blocks, 1) << "the note-off block itself is not silence";
  engine->midi_queue.push(MidiMessage::clock());
  play(3);
  EXPECT_NEAR(engine->silent_output_ms(), 4 * block_ms, 1e-9);

  const std::string state = plugin->raw_state();
  commands({Json{{"type", "set_state"}, {"raw_state", base64_encode(state)}}});
  play(1);
  EXPECT_EQ(engine->silent_output_ms(), 0.0) << "silence heard before a state went in is not the new state's";
  play(2);
  EXPECT_NEAR(engine->silent_output_ms(), 2 * block_ms, 1e-9);

  block(4096);  // longer than the stream's buffers: fails
  EXPECT_EQ(engine->silent_output_ms(), 0.0);
}

TEST_F(LiveEngineTest, MonitorOffSendsZerosButStillMeasures) {
  engine->callback_gate.set();
  engine->midi_queue.push(MidiMessage::note_on(0, 60, 127));
  play(10);
  engine->monitor_enabled.store(false);
  engine->last_right_peak.store(0.0f);
  auto out = block();
  EXPECT_EQ(peak(out, 0), 0.0f);
  EXPECT_EQ(peak(out, 1), 0.0f);
  EXPECT_GT(engine->last_right_peak.load(), 0.1f);
}

TEST_F(LiveEngineTest, StatusFlagsCountUnderflowsAndRecordOtherStatuses) {
  engine->callback_gate.set();
  block(128, paOutputUnderflow);
  EXPECT_EQ(engine->underruns.load(), 1);
  EXPECT_EQ(engine->callback_status.get(), "output underflow");
  EXPECT_EQ(engine->last_callback_error.get(), "");
  block(128, paPrimingOutput);
  EXPECT_EQ(engine->underruns.load(), 1);
  EXPECT_EQ(engine->callback_status.get(), "priming output");
  EXPECT_EQ(engine->last_callback_error.get(), "priming output");
  block(128, 0);
  EXPECT_EQ(engine->callback_status.get(), "priming output") << "kept until the next status";
}

TEST_F(LiveEngineTest, AFailingBlockIsSilentAndRecordedThenTheNextRenders) {
  engine->callback_gate.set();
  // A block longer than the stream's buffers cannot be rendered.
  auto out = block(4096);
  EXPECT_EQ(peak(out, 0), 0.0f);
  EXPECT_NE(engine->last_callback_error.get().find("4096"), std::string::npos);
  engine->midi_queue.push(MidiMessage::note_on(0, 69, 127));
  EXPECT_GT(play(3), 0.1f);
}

// ---- command loop: MIDI ------------------------------------------------------------

struct Expected {
  MidiMessage::Type type;
  int channel, note_or_control, velocity_or_value;
};
void expect_midi(const std::vector<MidiMessage>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].channel, want[i].channel) << i;
    if (want[i].type == MidiMessage::Type::ControlChange) {
      EXPECT_EQ(got[i].control, want[i].note_or_control) << i;
      EXPECT_EQ(got[i].value, want[i].velocity_or_value) << i;
    } else {
      EXPECT_EQ(got[i].note, want[i].note_or_control) << i;
      EXPECT_EQ(got[i].velocity, want[i].velocity_or_value) << i;
    }
  }
}
constexpr auto ON = MidiMessage::Type::NoteOn;
constexpr auto OFF = MidiMessage::Type::NoteOff;
constexpr auto CC = MidiMessage::Type::ControlChange;

TEST_F(LiveEngineTest, NotesRetriggerAndKeyswitchHoldsQueueInOrder) {
  auto midi = commands({
      Json{{"type", "note_on"}},
      Json{{"type", "note_off"}, {"velocity", 90}},
      Json{{"type", "keyswitch_hold"}, {"notes", {24, "25", 25.9, 200, nullptr, "x"}}},
      Json{{"type", "note_retrigger"}, {"note", 64}, {"off_note", 62}},
      Json{{"type", "note_retrigger"}, {"note", 65}, {"off_note", nullptr}},
      Json{{"type", "keyswitch_hold"}, {"notes", {25, 26}}},
      Json{{"type", "keyswitch_hold"}, {"notes", Json::array()}},
  });
  expect_midi(midi, {{ON, 0, 60, 100},
                     {OFF, 0, 60, 0},
                     {ON, 0, 24, 100},
                     {ON, 0, 25, 100},
                     {ON, 0, 25, 100},
                     {OFF, 0, 62, 0},
                     {ON, 0, 24, 100},
                     {ON, 0, 25, 100},
                     {ON, 0, 25, 100},
                     {ON, 0, 64, 100},
                     {ON, 0, 24, 100},
                     {ON, 0, 25, 100},
                     {ON, 0, 25, 100},
                     {ON, 0, 65, 100},
                     {OFF, 0, 24, 0},
                     {ON, 0, 25, 100},
                     {ON, 0, 26, 100},
                     {OFF, 0, 25, 0},
                     {OFF, 0, 26, 0}});
  auto acks = of_type("keyswitch_hold_ack");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0]["notes"], Json({24, 25, 25}));
  EXPECT_EQ(acks[2]["notes"], Json::array());
}

TEST_F(LiveEngineTest, ControlChangeClampsWhatItPlaysAndAcknowledgesWhatItGot) {
  auto midi = commands({Json{{"type", "control_change"}, {"control", 200}, {"value", -5}, {"channel", 20}},
                        Json{{"type", "control_change"}, {"control", "abc"}}});
  expect_midi(midi, {{CC, 15, 127, 0}});
  auto acks = of_type("control_change_ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0],
            (Json{{"type", "control_change_ack"}, {"control", 200}, {"value", -5}, {"channel", 20}, {"sent", true}}));
  EXPECT_EQ(acks[1]["sent"], false);
  EXPECT_FALSE(acks[1]["error"].get<std::string>().empty());
}

TEST_F(LiveEngineTest, PanicDropsWaitingMessagesQueuesResetControllersThenHeldKeyswitches) {
  engine->midi_queue.push(MidiMessage::note_on(0, 70, 100));
  engine->last_reset_error.set("old");
  auto midi = commands({Json{{"type", "keyswitch_hold"}, {"notes", {30}}}, Json{{"type", "panic"}}});
  // The hold presses 30 once; the panic drops everything waiting first.
  ASSERT_EQ(midi.size(), 49u);
  for (int ch = 0; ch < 16; ++ch)
    expect_midi({midi.begin() + ch * 3, midi.begin() + ch * 3 + 3},
                {{CC, ch, 64, 0}, {CC, ch, 120, 0}, {CC, ch, 123, 0}});
  expect_midi({midi.back()}, {{ON, 0, 30, 100}});
  auto done = of_type("panic_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["reset_error"], "");
}

TEST_F(LiveEngineTest, MonitorOffSilencesWithoutPressingHeldKeyswitches) {
  auto midi = commands({Json{{"type", "keyswitch_hold"}, {"notes", {30}}},
                        Json{{"type", "set_monitor_enabled"}, {"enabled", 0}}, Json{{"type", "set_monitor_enabled"}}});
  EXPECT_EQ(midi.size(), 48u);
  EXPECT_TRUE(engine->monitor_enabled.load());
  auto st = of_type("monitor_status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]["enabled"], 0);
  EXPECT_EQ(st[1]["enabled"], true);
}

// ---- command loop: settings, state, runs --------------------------------------------------

TEST_F(LiveEngineTest, GainAndTempoConvertClampAndKeepTheValueOnNonFiniteInput) {
  struct Case {
    std::string line;
    double gain;
  };
  const std::vector<Case> gains = {
      {R"({"type": "set_gain", "gain_db": 20})", 12.0},     {R"({"type": "set_gain", "gain_db": -100})", -48.0},
      {R"({"type": "set_gain", "gain_db": "-6.5"})", -6.5}, {R"({"type": "set_gain", "gain_db": NaN})", -6.5},
      {R"({"type": "set_gain", "gain_db": "inf"})", -6.5},  {R"({"type": "set_gain"})", 0.0}};
  std::vector<Json> lines;
  for (const auto& c : gains) lines.push_back(c.line);
  commands(lines);
  auto g = of_type("gain");
  ASSERT_EQ(g.size(), gains.size());
  for (std::size_t i = 0; i < gains.size(); ++i) EXPECT_EQ(g[i]["gain_db"], gains[i].gain) << gains[i].line;

  SetUp();
  commands({std::string(R"({"type": "set_tempo", "tempo": 96})"), std::string(R"({"type": "set_tempo", "tempo": NaN})"),
            std::string(R"({"type": "set_tempo"})")});
  auto t = of_type("tempo_status");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["tempo"], 96.0);
  EXPECT_EQ(t[1]["tempo"], 96.0);
  EXPECT_EQ(t[2]["tempo"], 120.0);
}

TEST_F(LiveEngineTest, TempoReachesTheSynthsTempoParameter) {
  commands({Json{{"type", "set_tempo"}, {"tempo", 90}}});
  auto p = plugin->parameter("Tempo");
  EXPECT_NEAR(p.value(), 90.0, 0.5);
  EXPECT_EQ(engine->tempo.load(), 90.0);
}

TEST_F(LiveEngineTest, StateRoundTripAndRestoreAnswers) {
  engine->plugin_display_name = "QM Test Synth";
  engine->plugin_instance_id = "1:2";
  commands({Json{{"type", "get_state"}}});
  // The reader thread answers after the loop has ended; wait for it.
  for (int i = 0; i < 200 && of_type("state").empty(); ++i) std::this_thread::sleep_for(5ms);
  auto st = of_type("state");
  ASSERT_EQ(st.size(), 1u);
  const std::string raw = plugin->raw_state();
  EXPECT_EQ(st[0]["state_size"], raw.size());
  EXPECT_EQ(st[0]["current_state_hash"], sha256_hex(raw));
  EXPECT_EQ(st[0]["initial_state_hash"], "pending");
  EXPECT_EQ(st[0]["instance_id"], "1:2");

  // A different state: the synth's Volume at half.
  auto other = std::make_unique<plughost::VST3Plugin>(QM_TEST_SYNTH_BUNDLE);
  other->parameter("Volume").set_raw_value(0.5);
  const std::string other_raw = other->raw_state();
  std::string other_b64;
  {
    // The worker's own answer gives the wire form of the other state.
    LiveEngine e2(*other, LiveSettings{}, [&](const Json& ev) {
      if (ev["type"] == "state") other_b64 = ev["raw_state"];
    });
    e2.running.set();
    LineQueue q;
    q.push(R"({"type": "get_state"})");
    q.push_end();
    e2.command_loop(q);
    for (int i = 0; i < 200 && other_b64.empty(); ++i) std::this_thread::sleep_for(5ms);
    e2.plugin_state_lock.acquire();  // the reader is done with e2
    e2.plugin_state_lock.release();
  }
  ASSERT_FALSE(other_b64.empty());
  commands({Json{{"type", "set_state"}, {"raw_state", st[0]["raw_state"]}},
            Json{{"type", "set_state"}, {"raw_state", other_b64}}, Json{{"type", "set_state"}, {"raw_state", "===="}},
            Json{{"type", "set_state"}}, Json{{"type", "set_state"}, {"raw_state", "QUJ"}}});
  auto r = of_type("state_restored");
  ASSERT_EQ(r.size(), 4u);
  // The state the plug-in already holds is applied all the same.
  EXPECT_EQ(r[0], (Json{{"type", "state_restored"}, {"restored", true}, {"state_size", raw.size()}}));
  EXPECT_EQ(r[1], (Json{{"type", "state_restored"}, {"restored", true}, {"state_size", other_raw.size()}}));
  EXPECT_EQ(r[2], (Json{{"type", "state_restored"}, {"restored", false}, {"reason", "no state supplied"}}));
  EXPECT_EQ(r[3], r[2]);
  EXPECT_EQ(plugin->raw_state(), other_raw);
  auto err = of_type("state_restore_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["error"].get<std::string>().rfind("Failed to restore plugin state: ", 0), 0u);
  // Every path released the state lock.
  EXPECT_TRUE(engine->plugin_state_lock.try_acquire());
  engine->plugin_state_lock.release();
}

TEST_F(LiveEngineTest, AStartAfterTheJobToldItsOutcomeWaitsForTheJobsEnd) {
  std::mutex m;
  std::vector<Json> started;
  const auto record = [&](const Json& plan) {
    std::lock_guard lock(m);
    started.push_back(plan);
  };
  const auto started_count = [&] {
    std::lock_guard lock(m);
    return started.size();
  };
  const auto eventually = [](const std::function<bool()>& ok) {
    for (int i = 0; i < 400 && !ok(); ++i) std::this_thread::sleep_for(5ms);
    return ok();
  };
  engine->run_capture = record;
  engine->run_offline_render = record;
  engine->capture_busy.set();
  LineQueue q;
  std::thread loop([&] { engine->command_loop(q); });

  // Still rendering: refused, as always.
  q.push(Json{{"type", "start_capture"}, {"plan", {{"n", 0}}}}.dump());
  ASSERT_TRUE(eventually([&] { return of_type("capture_error").size() == 1; }));

  // The outcome is out, the test note still plays: the next start waits, a
  // second one is refused.
  engine->job_reported_end.set();
  q.push(Json{{"type", "start_capture"}, {"plan", {{"n", 1}}}}.dump());
  q.push(Json{{"type", "offline_render"}, {"plan", {{"n", 2}}}}.dump());
  ASSERT_TRUE(eventually([&] { return of_type("capture_error").size() == 2; }));
  EXPECT_EQ(of_type("capture_error")[1]["error"], "A capture/render is already running.");
  EXPECT_EQ(started_count(), 0u);
  engine->capture_busy.clear();
  ASSERT_TRUE(eventually([&] { return started_count() == 1; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(started[0], (Json{{"n", 1}}));
  }
  ASSERT_TRUE(eventually([&] { return !engine->capture_busy.is_set(); }));
  EXPECT_FALSE(engine->job_reported_end.is_set()) << "a new job starts without an outcome";

  // A cancel drops a waiting start.
  engine->capture_busy.set();
  engine->job_reported_end.set();
  q.push(Json{{"type", "start_capture"}, {"plan", {{"n", 3}}}}.dump());
  q.push(Json{{"type", "cancel_render"}}.dump());
  ASSERT_TRUE(eventually([&] {
    return !of_type("log").empty() && of_type("log").back()["message"] == "[CREATE SAMPLES] cancel requested";
  }));
  engine->capture_busy.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started_count(), 1u);
  q.push_end();
  loop.join();
}

TEST_F(LiveEngineTest, RunsAreGatedByCaptureBusyAndUnbuiltRunsReportTheirStart) {
  engine->user_suspended.set();
  commands({Json{{"type", "start_capture"}}, Json{{"type", "offline_render"}, {"payload", {{"a", 1}}}},
            Json{{"type", "cancel_render"}}});
  auto errs = of_type("capture_error");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0]["error"], "Could not start the capture: not built yet");
  EXPECT_EQ(errs[1]["error"], "Could not start the render: not built yet");
  EXPECT_FALSE(engine->capture_busy.is_set());
  EXPECT_FALSE(engine->user_suspended.is_set());
  EXPECT_TRUE(engine->cancel_render.is_set());
  EXPECT_EQ(of_type("log").back()["message"], "[CREATE SAMPLES] cancel requested");

  SetUp();
  Json seen;
  std::mutex m;
  engine->run_offline_render = [&](const Json& plan) {
    std::lock_guard lock(m);
    seen = plan;
  };
  engine->capture_busy.set();
  engine->user_suspended.set();
  commands({Json{{"type", "start_capture"}}, Json{{"type", "offline_render_live_current_state"}},
            Json{{"type", "suspend_stream"}}});
  errs = of_type("capture_error");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0]["error"], "A capture is already running.");
  EXPECT_EQ(errs[1]["error"], "A capture/render is already running.");
  EXPECT_TRUE(engine->user_suspended.is_set());
  EXPECT_EQ(of_type("stream_suspend_skipped").at(0)["reason"], "capture running");

  // Once the job is over the next start passes; the plan falls back to the payload.
  engine->capture_busy.clear();
  engine->cancel_render.set();
  commands({Json{{"type", "offline_render"}, {"plan", nullptr}, {"payload", {{"jobs", 3}}}}});
  for (int i = 0; i < 200 && engine->capture_busy.is_set(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(engine->capture_busy.is_set());
  EXPECT_FALSE(engine->cancel_render.is_set()) << "a start clears an old cancel";
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (Json{{"jobs", 3}}));
}

TEST_F(LiveEngineTest, LoopSkipsLinesItCannotUseAndEndsAtShutdown) {
  LineQueue q;
  for (const char* l : {"   \n", "not json\n", "{}\n", "[1, 2]\n", R"({"type": "nonsense"})", R"({"type": 5})",
                        R"({"type": "get_callback_error"})", R"({"type": "reset_underruns"})",
                        R"({"type": "shutdown"})", R"({"type": "get_callback_error"})"})
    q.push(l);
  engine->underruns.store(5);
  engine->command_loop(q);
  EXPECT_FALSE(engine->running.is_set());
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"type", "callback_error"}, {"error", ""}}));
  EXPECT_EQ(events[1], (Json{{"type", "underruns_reset"}}));
  EXPECT_EQ(engine->underruns.load(), 0);
  EXPECT_EQ(engine->take_editor_request(0ms), "shutdown");
}

TEST_F(LiveEngineTest, EditorRequestsQueueUpToFourThenArePending) {
  commands({Json{{"type", "open_editor"}}, Json{{"type", "open_editor"}}, Json{{"type", "open_editor"}},
            Json{{"type", "open_editor"}}, Json{{"type", "open_editor"}}});
  EXPECT_EQ(of_type("editor_opening").size(), 4u);
  EXPECT_EQ(of_type("editor_open_pending").size(), 1u);
  SetUp();
  engine->editor_open.set();
  commands({Json{{"type", "open_editor"}}});
  EXPECT_EQ(of_type("editor_already_open").size(), 1u);
}

TEST_F(LiveEngineTest, MeterReportsPeaksOnceAndTheEngineRecordKeys) {
  engine->last_left_peak.store(0.25f);
  engine->last_right_peak.store(0.5f);
  engine->last_callback_error.set("boom");
  std::thread meter([&] { engine->meter_loop(); });
  std::this_thread::sleep_for(200ms);
  engine->running.clear();
  meter.join();
  auto meters = of_type("meter");
  ASSERT_GE(meters.size(), 2u);
  EXPECT_EQ(meters[0]["left"], 0.25);
  EXPECT_EQ(meters[0]["right"], 0.5);
  EXPECT_EQ(meters[1]["left"], 0.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meters[0]["engine"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"underruns", "callback_status", "queue_depth", "sample_rate", "blocksize",
                                            "clipping", "callback_running", "processblock_called", "callbacks",
                                            "stream_alive", "user_suspended", "monitor_enabled", "callback_error",
                                            "reset_error"}));
  EXPECT_EQ(meters[0]["engine"]["callback_error"], "boom");
  EXPECT_EQ(meters[0]["engine"]["stream_alive"], false);
}

TEST_F(LiveEngineTest, LifecycleSnapshotLineAndTheTestNoteWithoutAStream) {
  engine->lifecycle_snapshot("before create samples", Json{{"testNotePeak", 0.0}, {"pluginLoaded", false}});
  auto logs = of_type("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["message"],
            "[KONTAKT ENGINE LIFECYCLE] before create samples: pluginLoaded=False editorAttached=False "
            "realtimeMode=False audioStreamAlive=False hostLibraryAlive=True midiConnected=True outputConnected=False "
            "testNotePeak=0.0");
  // Without a stream nothing is played and nothing waits afterwards.
  EXPECT_EQ(engine->measure_test_note_peak(), 0.0);
  MidiMessage m;
  EXPECT_FALSE(engine->midi_queue.pop(m));
  EXPECT_FALSE(engine->verification_active.is_set());
}

TEST_F(LiveEngineTest, SettingsChangeWhileARenderHoldsTheStreamClosedIsStoredAtOnce) {
  engine->capture_busy.set();
  commands({Json{{"type", "change_settings"}, {"sample_rate", 44100}, {"blocksize", "256"}, {"latency", 0.02}},
            Json{{"type", "resume_stream"}, {"sample_rate", 96000}, {"blocksize", "x"}, {"latency", 0}}});
  EXPECT_EQ(of_type("log").at(0)["message"],
            "[STREAM] change_settings deferred while a capture/render owns the stream (44100 Hz / 256)");
  // The resume stores the rate before the bad block size stops it; the
  // latency 0 keeps the one in force; the render keeps the stream closed.
  EXPECT_EQ(of_type("log").at(1)["message"].get<std::string>().rfind("[RESUME] bad settings ignored: ", 0), 0u);
  auto resumed = of_type("stream_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], (Json{{"type", "stream_resumed"}, {"ok", true}, {"sample_rate", 96000}, {"blocksize", 256}}));
  EXPECT_EQ(engine->latency(), 0.02);
  EXPECT_FALSE(engine->stream_exists());
}

TEST_F(LiveEngineTest, InitialStateHashResolvesToTheDigestOfTheLoadedState) {
  const std::string raw = plugin->raw_state();
  engine->resolve_initial_state_hash();
  EXPECT_TRUE(engine->initial_state_hash_resolved.is_set());
  EXPECT_EQ(engine->initial_state_hash(), sha256_hex(raw));
}

// The live host of an instrument that recomputes its gain only while ramping
// toward a change: a value set on the instrument before its first block, or
// between blocks while its note sounds, is in the audio of the next block.
TEST(LiveEngineRampSynth, AValueSetOnTheInstrumentIsInTheNextBlock) {
  plughost::VST3Plugin plugin(QM_TEST_RAMP_SYNTH_BUNDLE);
  plugin.parameter("Output").set_value(-6.0);
  LiveEngine engine(plugin, LiveSettings{}, [](const Json&) {});
  engine.running.set();
  engine.callback_gate.set();
  engine.midi_queue.push(MidiMessage::note_on(0, 69, 127));
  std::vector<float> out(2 * 128);
  auto level = [&] {
    float p = 0.0f;
    for (int b = 0; b < 4; ++b) {
      engine.audio_callback(out.data(), 128, 0);
      for (std::size_t i = 0; i < out.size(); i += 2) p = std::max(p, std::fabs(out[i]));
    }
    return static_cast<double>(p);
  };
  EXPECT_NEAR(level(), 0.5 * std::pow(10.0, -6.0 / 20.0), 2e-3);
  plugin.parameter("Output").set_value(-12.0);
  EXPECT_NEAR(level(), 0.5 * std::pow(10.0, -12.0 / 20.0), 2e-3);
}

}  // namespace
}  // namespace qm::sampling
