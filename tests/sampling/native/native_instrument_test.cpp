// The pre-rendered instrument as the sampling engine calls it, a session
// replayed at another rate, a whole sampling batch over native renders, and
// the completeness check.
#include <cmath>

#include <gmock/gmock.h>

#include "model/resample.hpp"
#include "native_support.hpp"
#include "sampling/native/native_instrument.hpp"
#include "sampling/engine/pitch_detect.hpp"
#include "sampling/batch/sampling_batch.hpp"

namespace qm::sampling::test {
namespace {

// The text of a SamplingSessionError, or "" when the call goes through. An exception of another
// type is not caught here, so it escapes and fails the test instead of passing as a refusal.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SamplingSessionError& e) {
    return e.what();
  }
  return "";
}

// A power-of-two rate, so durations of 2.5 and 3.5 frames are exact.
constexpr int RATE = 1024;

// Opens a fresh stereo session for each test and keeps its render folder, so the files written by
// item() and the paths handed to the instrument point at the same place.
class NativeInstrument : public NativeRootTest {
 protected:
  void SetUp() override {
    NativeRootTest::SetUp();
    session_ = open_session(RATE, 2);
    dir_ = session_->render_dir;
  }
  // A render whose channel c holds value + c in every frame (values exact in binary).
  Json item(const std::string& name, int note, int velocity, int rr, float value, int frames = 10, int channels = 2) {
    // The samples are interleaved frame by frame. With value 0.125 and two channels the file holds
    // 0.125, 1.125, 0.125, 1.125 and so on, so a swapped or misread channel shows up in the
    // comparison.
    std::vector<float> data;
    for (int f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) data.push_back(value + static_cast<float>(c));
    }
    write_float_wav(dir_ / name, RATE, channels, data);
    return Json{
        {"note", note}, {"velocity", velocity}, {"round_robin", rr}, {"file", name}, {"path", (dir_ / name).string()}};
  }
  // Turns a frame count into the seconds the engine passes. An absent channel count stays absent
  // in the options, which is a different request from 0.
  static RenderOptions frames_of(double frames, std::optional<int> channels = 2) {
    RenderOptions o;
    o.duration = frames / RATE;
    o.sample_rate = RATE;
    o.num_channels = channels;
    return o;
  }
  std::shared_ptr<SamplingSession> session_;
  fs::path dir_;
};

MidiMessage on(int note, int velocity) { return MidiMessage::note_on(0, note, velocity); }

TEST_F(NativeInstrument, RenderCallsAsATable) {
  // The round robins of note 60 are listed out of order on purpose. The table expects them served
  // as 0, 1, 2, so the order must come from the round robin number and not from the list.
  Json items = Json::array({item("rr2.wav", 60, 100, 2, 0.375f), item("rr0.wav", 60, 100, 0, 0.125f),
                            item("rr1.wav", 60, 100, 1, 0.25f), item("mono.wav", 61, 90, 0, 0.5f, 6, 1)});
  Json legato = item("leg.wav", 62, 100, 1, 0.625f);
  legato["kind"] = "legato";
  legato["source_note"] = 60;
  items.push_back(legato);
  // One instrument serves the whole table. Which renders are used up and how far the current one
  // has played carry over from row to row, so rows cannot be reordered, added or dropped without
  // working out the later ones again.
  PreRenderedInstrument instrument(session_, items, RATE, 2);

  struct Call {
    std::vector<MidiMessage> messages;
    double frames;
    std::optional<int> channels;
    std::vector<std::vector<float>> rows;  // expected output, channel-first
  };
  // The round robin 0 render has 10 frames. Row 1 takes 2, row 2 takes 4 and row 3 finds the last
  // 4, then pads with two zeros. Half frames go to the even neighbour: 2.5 gives 2, but 3.5 gives
  // 4. In the legato row, note 24 has no render and still causes no refusal, because the
  // transition is read from 60 and 62.
  const std::vector<Call> calls{
      {{}, 3, 2, {{0, 0, 0}, {0, 0, 0}}},                             // nothing started: silence
      {{on(60, 100)}, 2.5, 2, {{0.125f, 0.125f}, {1.125f, 1.125f}}},  // round robin 0 first; 2.5 frames -> 2
      {{on(60, 0)},
       3.5,
       2,
       {{0.125f, 0.125f, 0.125f, 0.125f}, {1.125f, 1.125f, 1.125f, 1.125f}}},  // velocity 0 starts nothing
      {{}, 6, 1, {{0.125f, 0.125f, 0.125f, 0.125f, 0, 0}}},                    // past the end, one channel asked
      {{}, 2, 0, {{0, 0}, {0, 0}}},                          // the cursor keeps moving; 0 -> the session's
      {{on(60, 100)}, 1, std::nullopt, {{0.25f}, {1.25f}}},  // round robin 1; absent -> the session's
      {{on(61, 90)}, 2, 2, {{0.5f, 0.5f}, {0, 0}}},          // a mono render fills row 0 only
      {{on(24, 80), on(60, 100), on(62, 100)}, 2, 2, {{0.625f, 0.625f}, {1.625f, 1.625f}}},  // legato from the last two
      {{on(61, 90), on(60, 100)}, 1, 2, {{0.375f}, {1.375f}}},  // no such transition: a plain start
      {{on(60, 100)}, 0, 2, {{}, {}}},
  };
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto& c = calls[k];
    SCOPED_TRACE(k);
    // The last row is the fourth plain start of note 60, and its three renders are gone by then.
    // It is refused although it asks for 0 frames, so its expected rows are never compared.
    if (k + 1 == calls.size()) {
      EXPECT_EQ(refusal_of([&] { instrument.render(c.messages, frames_of(c.frames, c.channels)); }),
                "No pre-rendered audio for note 60 velocity 100.");
      continue;
    }
    const auto out = instrument.render(c.messages, frames_of(c.frames, c.channels));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->shape, (std::vector<std::size_t>{c.rows.size(), c.rows[0].size()}));
    // The output data is channel-first: all of row 0, then all of row 1. Joining the expected rows
    // in that order gives the same flat layout.
    std::vector<float> flat;
    for (const auto& r : c.rows) flat.insert(flat.end(), r.begin(), r.end());
    EXPECT_EQ(out->data, flat);
  }
  EXPECT_EQ(instrument.unused(), Json::array());
  // The only 60->62 render was served inside the table. Asking for the transition again is
  // refused, and the message names both the transition and its target note.
  EXPECT_EQ(refusal_of([&] {
              instrument.render({on(60, 100), on(62, 100)}, frames_of(1));
            }),
            "No pre-rendered audio for legato 60->62 62 velocity 100.");
}

// The plain render and the legato render share note 62, velocity 100 and round robin 1. Both must
// stay in the list, since merging equal keys would hide one that was never played.
TEST_F(NativeInstrument, UnusedListsLegatoUnderItsTargetAndKeepsEqualKeys) {
  Json legato = item("leg.wav", 62, 100, 1, 0.7f);
  legato["kind"] = "legato";
  legato["source_note"] = 60;
  const Json items = Json::array({item("b.wav", 62, 100, 1, 0.1f), legato, item("a.wav", 40, 100, 0, 0.1f)});
  PreRenderedInstrument instrument(session_, items, RATE, 2);
  EXPECT_EQ(instrument.unused(), Json::parse("[[40, 100, 0], [62, 100, 1], [62, 100, 1]]"));
  // Playing 60 then 62 uses the legato render, so one of the two equal entries goes and the one
  // left stands for the plain b.wav.
  instrument.render({on(60, 100), on(62, 100)}, frames_of(1));
  EXPECT_EQ(instrument.unused(), Json::parse("[[40, 100, 0], [62, 100, 1]]"));
  EXPECT_EQ(refusal_of([&] { assert_run_complete(instrument); }),
            "Sampling did not use every rendered note: note 40 velocity 100 rr 0, note 62 velocity 100 rr 1.");
}

TEST_F(NativeInstrument, AmbienceIsHandedOverUntilTheNextNote) {
  Json with = item("dry.wav", 60, 100, 0, 0.1f);
  // Called only to write the ambience file. The returned item is dropped, so the instrument never
  // sees it as a render of its own.
  item("dry_a.wav", 0, 0, 0, 0.9f);
  with["ambience_path"] = (dir_ / "dry_a.wav").string();
  const Json items = Json::array({with, item("plain.wav", 61, 100, 0, 0.2f)});
  PreRenderedInstrument instrument(session_, items, RATE, 2);
  EXPECT_FALSE(instrument.take_ambience().has_value());
  instrument.render({on(60, 100)}, frames_of(1));
  // Taking the ambience does not clear it: the second pass must get the same take. It is also the
  // whole 10 frames, although the render call asked for a single one.
  for (int i = 0; i < 2; ++i) {
    auto amb = instrument.take_ambience();
    ASSERT_TRUE(amb.has_value());
    EXPECT_EQ(amb->channels(), 2u);
    EXPECT_EQ(amb->frames(), 10u);
    EXPECT_EQ(amb->at(0, 0), 0.9f);
  }
  // The new note has no ambience, and it must displace the old take. Otherwise the ambience of
  // note 60 would be attached to note 61.
  instrument.render({on(61, 100)}, frames_of(1));
  EXPECT_FALSE(instrument.take_ambience().has_value());
}

TEST_F(NativeInstrument, AFailedReadLeavesTheRenderUnservedForTheRetry) {
  Json broken = item("broken.wav", 60, 100, 0, 0.1f);
  broken["path"] = (dir_ / "gone.wav").string();
  // The second render is readable. If the failed read had used up round robin 0, the retry would
  // be served next.wav and pass with the wrong audio instead of throwing.
  const Json items = Json::array({broken, item("next.wav", 60, 100, 1, 0.2f)});
  PreRenderedInstrument instrument(session_, items, RATE, 2);
  EXPECT_THROW(instrument.render({on(60, 100)}, frames_of(1)), Error);
  // The retry meets the same file and reports the same error.
  EXPECT_THROW(instrument.render({on(60, 100)}, frames_of(1)), RuntimeError);
  EXPECT_EQ(instrument.unused(), Json::parse("[[60, 100, 0], [60, 100, 1]]"));
  EXPECT_THROW(assert_run_complete(instrument), SamplingSessionError);

  // A render of another rate fails when it is first used.
  write_float_wav(dir_ / "fast.wav", 2048, 2, std::vector<float>(20, 0.1f));
  // item() writes a good file under x.wav, then the path is turned to the 2048 Hz one. Building
  // the instrument succeeds, and the mismatch with the session's 1024 Hz is reported by the render
  // call.
  Json fast = item("x.wav", 70, 100, 0, 0.1f);
  fast["path"] = (dir_ / "fast.wav").string();
  PreRenderedInstrument other(session_, Json::array({fast}), RATE, 2);
  EXPECT_EQ(refusal_of([&] { other.render({on(70, 100)}, frames_of(1)); }),
            "Render for note 70 velocity 100 has sample rate 2048.");
}

TEST(NativeCompleteness, RegionCountsAndLongLists) {
  // The folder does not exist and the items below carry no path. This works because neither the
  // constructor nor the completeness check opens a render.
  auto session = std::make_shared<SamplingSession>("0", "/nonexistent", 48000, 2);
  PreRenderedInstrument empty(session, Json::array(), 48000, 2);
  assert_run_complete(empty);
  // A null region list counts as zero regions, so it satisfies a plan of 0 and is refused for a
  // plan of 3. Without an expected count the regions are not compared.
  assert_run_complete(empty, nullptr, 0);
  EXPECT_EQ(refusal_of([&] { assert_run_complete(empty, nullptr, 3); }),
            "Sampling produced 0 region(s) but the plan expected 3; refusing to publish a partial package.");
  // The count has to match exactly: a surplus is refused just like a shortfall.
  EXPECT_EQ(refusal_of([&] {
              assert_run_complete(empty, Json::array({1, 2, 3, 4}), 3);
            }),
            "Sampling produced 4 region(s) but the plan expected 3; refusing to publish a partial package.");
  assert_run_complete(empty, Json::array({1, 2, 3}), 3);

  for (const auto& [count, tail] :
       std::vector<std::pair<int, std::string>>{{6, "."}, {7, " (and 1 more)."}, {20, " (and 14 more)."}}) {
    Json items = Json::array();
    // Notes run downwards from 100, while the message lists them upwards. For a count of 7 the
    // items are 100 to 94, the six named are 94 to 99, and note 100 is the "1 more". The missing
    // round robin reads as 0.
    for (int i = 0; i < count; ++i) items.push_back(Json{{"note", 100 - i}, {"velocity", 1}, {"file", "x.wav"}});
    PreRenderedInstrument instrument(session, items, 48000, 2);
    std::string listed;
    for (int i = 0; i < 6; ++i)
      listed += (i ? ", note " : "note ") + std::to_string(100 - count + 1 + i) + " velocity 1 rr 0";
    // The count check never speaks while renders are unused.
    EXPECT_EQ(refusal_of([&] { assert_run_complete(instrument, Json::array(), 99); }),
              "Sampling did not use every rendered note: " + listed + tail);
  }
}

class NativeInstrumentRates : public NativeRootTest {};

TEST_F(NativeInstrumentRates, ASessionReplayedAtAnotherRateKeepsItsPitch) {
  auto session = open_session(48000, 1);
  sox_render(fs::path(session->render_dir) / "a.wav", 48000, 1, 1.0, "sine 440");
  const Json items = Json::array(
      {Json{{"note", 69}, {"velocity", 100}, {"path", (fs::path(session->render_dir) / "a.wav").string()}}});
  // The session stays at 48000 Hz while the instrument delivers 44100 Hz. Samples passed through
  // unconverted would sound at 440 * 44100 / 48000 = 404.25 Hz, about 1.5 semitones low and far
  // outside the 0.1 tolerance below.
  PreRenderedInstrument instrument(session, items, 44100, 1);
  RenderOptions o;
  o.duration = 1.0;
  o.sample_rate = 44100;
  o.num_channels = 1;
  const auto out = instrument.render({on(69, 100)}, o);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->shape, (std::vector<std::size_t>{1, 44100}));
  AudioBuffer<double> audio(1, 44100);
  std::copy(out->data.begin(), out->data.end(), audio.data());
  const auto pitch = detect_pitch(audio, 44100);
  ASSERT_TRUE(pitch.has_value());
  EXPECT_NEAR(*pitch, 69.0, 0.1);  // A4 as a MIDI note

  // This switch lives outside the fixture, so it has to be turned on again before the test ends,
  // or later tests in the same process would find no resampler. The refusal already comes from the
  // constructor, before any note is played.
  model::set_soxr_available(false);
  EXPECT_EQ(refusal_of([&] { PreRenderedInstrument(session, items, 44100, 1); }),
            "Cannot deliver 44100 Hz samples from a 48000 Hz native render: the high-quality resampler is "
            "unavailable.");
  PreRenderedInstrument same_rate(session, items, 48000, 1);  // equal rates never need it
  model::set_soxr_available(true);
}

// ---------------------------------------------------------------------------
// A whole sampling batch over native renders

class SilentRecorder {
 public:
  // The returned function points back at this recorder, so the recorder must outlive each use of
  // it. The lock keeps the list whole if records arrive from several threads.
  EmitFn fn() {
    return [this](const Json& r) {
      std::lock_guard lock(mu_);
      records.push_back(r);
    };
  }
  std::vector<Json> records;

 private:
  std::mutex mu_;
};

TEST_F(NativeInstrumentRates, AWholeBatchTakesEveryRenderAtItsPitch) {
  auto session = open_session(48000, 2);
  const fs::path dir = session->render_dir;
  const fs::path out_dir = root_ / "out";
  fs::create_directories(out_dir);
  Json items = Json::array();
  for (int note : {48, 57, 66}) {
    // Equal temperament around A4 = 69: note 57 is twelve semitones down and gives 220 Hz. The
    // pitch check at the end relies on each file sounding at its own note.
    const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    const std::string name = "n" + std::to_string(note) + ".wav";
    sox_render(dir / name, 48000, 2, 2.0, "sine " + std::to_string(hz) + " vol 0.5");
    items.push_back(
        Json{{"note", note}, {"velocity", 100}, {"round_robin", 1}, {"file", name}, {"path", (dir / name).string()}});
  }
  // The grid from 48 to 66 in steps of 9 gives 48, 57 and 66, exactly the notes rendered above.
  // Each 2 s file is longer than the 1.0 s sustain plus the 0.2 s release.
  const Json payload{{"path", "/native/Instrument.vst3"},
                     {"output_dir", out_dir.string()},
                     {"project_name", "Native"},
                     {"start_note", 48},
                     {"end_note", 66},
                     {"step_size", 9},
                     {"velocities", {100}},
                     {"sample_rate", 48000},
                     {"sustain_time", 1.0},
                     {"release_time", 0.2},
                     {"add_release", false}};
  const auto run_batch = [&](const Json& given) {
    // Each run needs its own instrument, because serving a note uses its render up. The batch
    // holds only a raw pointer, so this shared pointer keeps the target alive during the run and
    // then goes back to the caller for the unused list.
    auto instrument = std::make_shared<PreRenderedInstrument>(session, given, 48000, 2);
    BatchInstrument batch;
    batch.target = instrument.get();
    batch.read_raw_state = [] { return std::string(); };
    batch.write_raw_state = [](std::string_view) {};
    BatchOptions options;
    // The hook returns no result. The checks below still find three regions and no unused render,
    // so the takes came through the instrument itself.
    options.services.parallel_sustain = [](const ParallelSustainCall&) { return std::nullopt; };
    SilentRecorder rec;
    const Json result = render_sampling_batch(batch, payload, 0, true, rec.fn(), options);
    return std::make_pair(instrument, result);
  };

  auto [instrument, result] = run_batch(items);
  ASSERT_EQ(result["regions"].size(), 3u) << result.dump();
  for (const Json& region : result["regions"]) {
    const int root = region["pitch_keycenter"].get<int>();
    const fs::path take = out_dir / region["sample"].get<std::string>();
    // libsndfile expects a zeroed info block when it opens a file for reading, then fills in the
    // rate, channels and length.
    SF_INFO info{};
    SNDFILE* f = sf_open(take.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << take;
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    AudioBuffer<double> mono(1, static_cast<std::size_t>(info.frames));
    // The file is interleaved, so stepping by the channel count picks the first channel only,
    // which is what the mono pitch detector needs.
    for (sf_count_t i = 0; i < info.frames; ++i) mono.at(0, static_cast<std::size_t>(i)) = frames[i * info.channels];
    const auto pitch = detect_pitch(mono, info.samplerate);
    ASSERT_TRUE(pitch.has_value()) << take;
    EXPECT_NEAR(*pitch, root, 0.1) << take;
  }
  EXPECT_EQ(instrument->unused(), Json::array());
  assert_run_complete(*instrument);

  // A render the plan never asks for is never started: the run is refused.
  sox_render(dir / "extra.wav", 48000, 2, 2.0, "sine 1000");
  items.push_back(Json{{"note", 93},
                       {"velocity", 100},
                       {"round_robin", 1},
                       {"file", "extra.wav"},
                       {"path", (dir / "extra.wav").string()}});
  // The batch finishes normally although note 93 lies outside the grid. Only the completeness
  // check afterwards notices the leftover render.
  auto [partial, ignored] = run_batch(items);
  EXPECT_EQ(refusal_of([&] { assert_run_complete(*partial); }),
            "Sampling did not use every rendered note: note 93 velocity 100 rr 1.");
}

}  // namespace
}  // namespace qm::sampling::test
