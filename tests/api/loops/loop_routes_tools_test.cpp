// The quick loop, one-cycle loop and zero-crossing routes against the real
// backend, on sox-made takes and float files written here.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>

#include "loop_routes_support.hpp"

namespace qm::api {
namespace {

using namespace test;

// A float WAV of the given channels, frames interleaved.
void write_float_wav(const fs::path& path, int channels, int rate, const std::vector<float>& interleaved) {
  // The frame count is the number of values divided by the channels, so 6000 values in stereo make
  // 3000 frames, and an empty vector makes a valid WAV with no frames. A failed open ends only
  // this helper; the caller carries on.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
}

// Contents and modification time of a file. The time is kept as well because a rewrite with
// identical bytes would not show in the contents.
struct FileStamp {
  std::string bytes;
  std::int64_t mtime_ns;
};
FileStamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {capture("cat '" + p.string() + "'"), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The tests share one backend and one set of takes, made once for the suite. A test must therefore
// leave the takes as they are, and must allow for log output that earlier tests have left in the
// process.
class LoopToolRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    b_ = new LoopBackend();
    ASSERT_TRUE(b_->ready()) << b_->process().err();
    // Two seconds at 48 kHz are 96000 frames, the count that the percentage and one-cycle tables
    // work from.
    saw_ = b_->sox("saw.wav", "-r 48000 -b 24 -c 1", "synth 2 sawtooth 220 gain -6");
    // A tenth of a second, 4800 frames: long enough to loop by percentage but too short for the
    // synth search.
    short_ = b_->sox("short.wav", "-r 48000 -b 16 -c 1", "synth 0.1 sawtooth 220 gain -6");
    // The "s" suffix makes sox count samples, so this take is a single frame long.
    one_ = b_->sox("one.wav", "-r 48000 -b 16 -c 1", "synth 1s sine 440");
    zero_ = b_->samples() / "zero.wav";
    write_float_wav(zero_, 1, 48000, {});
    // The gain comes before the shift: a sine of about 0.25 moved up by 0.5 stays between roughly
    // 0.25 and 0.75 and never reaches zero.
    dc_ = b_->sox("dc.wav", "-r 44100 -b 16 -c 1", "synth 1 sine 440 gain -12 dcshift 0.5");
    std::vector<float> ramp(2000);
    // The sign changes once, between frames 99 (-0.01) and 100 (0.02), and frame 99 is the nearer
    // to zero. The rest is at full scale, so no other frame can pass for a crossing.
    for (std::size_t i = 0; i < ramp.size(); ++i)
      ramp[i] = i <= 98 ? -1.0f : i == 99 ? -0.01f : i == 100 ? 0.02f : 1.0f;
    step_ = b_->samples() / "step.wav";
    write_float_wav(step_, 1, 44100, ramp);
    std::vector<float> opposite;
    // The right channel is the left one negated, so the two add up to zero in each of the 3000
    // frames though neither channel is silent.
    for (int i = 0; i < 3000; ++i) {
      const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
      opposite.push_back(v);
      opposite.push_back(-v);
    }
    opposite_ = b_->samples() / "opposite.wav";
    write_float_wav(opposite_, 2, 44100, opposite);
  }
  static void TearDownTestSuite() { delete b_; }

  // A wrong status is recorded but does not stop the test, as a fatal check can't be used in a
  // function that returns a value. The body is parsed either way.
  static Json post_ok(const std::string& route, const Json& body) {
    const auto res = b_->post(route, body);
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_json(res.body);
  }
  // Changes are laid over the defaults, replacing a key or adding a new one. On the 96000-frame
  // take the default 20 and 80 percent are frames 19200 and 76800.
  static Json quick(const fs::path& p, const Json& changes) {
    Json body = {{"sample_path", p.string()}, {"loop_start_pct", 20}, {"loop_end_pct", 80}, {"xfade_pct", 10}};
    for (const auto& [k, v] : changes.items()) body[k] = v;
    return body;
  }

  static LoopBackend* b_;
  static fs::path saw_, short_, one_, zero_, dc_, step_, opposite_;
};
LoopBackend* LoopToolRoutes::b_ = nullptr;
fs::path LoopToolRoutes::saw_, LoopToolRoutes::short_, LoopToolRoutes::one_, LoopToolRoutes::zero_, LoopToolRoutes::dc_,
    LoopToolRoutes::step_, LoopToolRoutes::opposite_;

TEST_F(LoopToolRoutes, SynthModeLocksWholePeriodsOfTheSawtooth) {
  const FileStamp before = stamp(saw_);
  const Json r = post_ok("/api/process/quick-loop", quick(saw_, Json::object()));
  ASSERT_EQ(r["synth_locked"], true) << r;
  // This has to be fatal: the loop below steps through the 21 expected keys by index and would run
  // past their end if the reply held more.
  ASSERT_EQ(r.size(), 21u);
  const std::vector<std::string> keys = {"status",
                                         "loop_start",
                                         "loop_end",
                                         "loop_length",
                                         "crossfade_length",
                                         "crossfade_samples",
                                         "crossfade_ms",
                                         "crossfade_percent",
                                         "crossfade_type",
                                         "effective_crossfade_samples",
                                         "effective_crossfade_ms",
                                         "effective_crossfade_type",
                                         "effective_curve_amount",
                                         "effective_filter_frequency",
                                         "effective_filter_active",
                                         "curve_amount",
                                         "filter_frequency",
                                         "filter_active",
                                         "synth_locked",
                                         "period",
                                         "source_unchanged"};
  std::size_t i = 0;
  // The order of the keys is checked too, so moving a field in the reply breaks this test.
  for (const auto& [k, v] : r.items()) EXPECT_EQ(k, keys[i++]);
  const auto length = r["loop_length"].get<std::int64_t>();
  const double period = 48000.0 / 220.0;
  const double periods = static_cast<double>(length) / period;
  // A period is about 218.18 frames, so whole periods seldom end on a whole frame: ten are 2181.8,
  // and a length of 2182 passes. The bounds below, 1920 and 3840 frames, leave room for 9 to 17
  // periods.
  EXPECT_NEAR(static_cast<double>(length), std::round(periods) * period, 1.0);
  EXPECT_GE(length, 48000 * 40 / 1000);
  EXPECT_LE(length, 48000 * 80 / 1000);
  EXPECT_LE(r["crossfade_length"].get<std::int64_t>(), length / 2);
  EXPECT_EQ(r["loop_end"].get<std::int64_t>() - r["loop_start"].get<std::int64_t>(), length);
  EXPECT_EQ(r["crossfade_type"], "Linear");
  EXPECT_EQ(r["source_unchanged"], true);
  EXPECT_NE(b_->process().out().find("[QUICK LOOP] synth-locked: sr=48000 period="), std::string::npos);
  const FileStamp after = stamp(saw_);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
}

TEST_F(LoopToolRoutes, PercentageModeTable) {
  const std::int64_t frames = 96000;
  struct Case {
    const char* name;
    Json changes;
    std::int64_t start, end, xfade;
  };
  // The plain loop is 76800 - 19200 = 57600 frames. Five percent of it is 2880 frames; fifty would
  // be 28800, so the 80 ms cap applies, 3840 frames at 48 kHz. In the first row 99.999 percent
  // falls at about frame 95999, but the start is expected at 95998, which leaves a loop of two
  // frames and no crossfade.
  const Case cases[] = {
      {"start at 99 %", {{"loop_start_pct", 99.999}, {"loop_end_pct", 100}}, frames - 2, frames, 0},
      {"crossfade capped at 80 ms", {{"xfade_pct", 50}}, 19200, 76800, 3840},
      {"no crossfade", {{"xfade_pct", 0}}, 19200, 76800, 0},
      {"plain request", {{"xfade_pct", 5}}, 19200, 76800, 2880},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = quick(saw_, c.changes);
    // Without this the sawtooth would be locked to its period, as the test above shows, and the
    // percentages would not decide the positions.
    body["synth_mode"] = false;
    const Json r = post_ok("/api/process/quick-loop", body);
    // Two fields fewer than the synth-locked reply has.
    EXPECT_EQ(r.size(), 19u);
    EXPECT_FALSE(r.contains("synth_locked"));
    EXPECT_EQ(r["loop_start"], c.start);
    EXPECT_EQ(r["loop_end"], c.end);
    EXPECT_EQ(r["crossfade_samples"], c.xfade);
    EXPECT_EQ(r["crossfade_length"], c.xfade);
    EXPECT_DOUBLE_EQ(r["crossfade_ms"].get<double>(), static_cast<double>(c.xfade) * 1000.0 / 48000.0);
  }
}

// A loop that ends where or before it starts is no loop: the field that
// makes it so is named, whatever the search mode.
TEST_F(LoopToolRoutes, PercentagesThatMakeNoLoopAreRefused) {
  for (const bool synth : {false, true}) {
    // Each value lies within 0 to 100, so the range check on a single field can't catch these;
    // only the pair is wrong. Reversed and equal positions are both covered, and the end is the
    // field to blame.
    for (const auto& [start, end] : {std::pair{50, 10}, std::pair{100, 100}, std::pair{30, 30}}) {
      SCOPED_TRACE(std::to_string(start) + " " + std::to_string(end) + (synth ? " synth" : ""));
      Json body = quick(short_, {{"loop_start_pct", start}, {"loop_end_pct", end}});
      body["synth_mode"] = synth;
      const auto res = b_->post("/api/process/quick-loop", body);
      EXPECT_EQ(res.status, 422) << res.body;
      EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"], (Json::array({"body", "loop_end_pct"}))) << res.body;
    }
  }
}

TEST_F(LoopToolRoutes, CurveAndFilterSanitising) {
  struct Case {
    Json changes;
    double curve;
    double filter;
    bool active;
    const char* curve_type;
  };
  // A frequency below 20000 switches the filter on without filter_active being sent. At 20000,
  // also the default, it is off unless filter_active is true. A request with no curve amount gets
  // 1.
  const Case cases[] = {
      {{{"curve_amount", 5}}, 5.0, 20000.0, false, "Linear"},
      {{{"curve_amount", 0.1}, {"filter_frequency", 20}}, 0.1, 20.0, true, "Linear"},
      {{{"filter_frequency", 19999.0}, {"curve_type", ""}}, 1.0, 19999.0, true, "Equal Power"},
      {{{"filter_frequency", 20000.0}, {"filter_active", false}}, 1.0, 20000.0, false, "Linear"},
      {{{"filter_active", true}}, 1.0, 20000.0, true, "Linear"},
  };
  for (const auto& c : cases) {
    Json body = quick(saw_, c.changes);
    body["synth_mode"] = false;
    const Json r = post_ok("/api/process/quick-loop", body);
    // Compared exactly, so 0.1 must come back as the same double; a detour through float would
    // fail here.
    EXPECT_EQ(r["curve_amount"].get<double>(), c.curve) << c.changes;
    EXPECT_EQ(r["effective_curve_amount"].get<double>(), c.curve);
    EXPECT_EQ(r["filter_frequency"].get<double>(), c.filter);
    EXPECT_EQ(r["filter_active"], c.active);
    EXPECT_EQ(r["crossfade_type"], c.curve_type);
  }
  // A curve or filter the loop cannot apply is refused at its field, where
  // it was once answered as the nearest it can.
  for (const auto& [key, value] : {std::pair{"curve_amount", 0.0}, std::pair{"curve_amount", 5.5},
                                   std::pair{"filter_frequency", 5.0}, std::pair{"filter_frequency", 22050.0}}) {
    // 5.5 lies just above the 5 accepted in the table. 22050 is refused although a 48 kHz file
    // could carry it, as the filter's limit does not follow the sample rate here.
    const auto res = b_->post("/api/process/quick-loop", quick(saw_, {{key, value}}));
    EXPECT_EQ(res.status, 422) << key << " " << value << " " << res.body;
    EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"], (Json::array({"body", key}))) << res.body;
  }
}

TEST_F(LoopToolRoutes, ShortAndEmptyFiles) {
  // Shorter than the synth search needs: percentage mode, no log line.
  const std::string out_before = b_->process().out();
  const Json r = post_ok("/api/process/quick-loop", quick(short_, Json::object()));
  EXPECT_FALSE(r.contains("synth_locked"));
  EXPECT_EQ(r.size(), 19u);
  // The backend is shared and its output accumulates, so only the part written since the copy
  // above is searched; a log line from an earlier test would otherwise fail this one.
  EXPECT_EQ(b_->process().out().substr(out_before.size()).find("[QUICK LOOP]"), std::string::npos);
  // One frame and no frames get the same answer. Its detail is a plain string, not a list naming a
  // field, since the file is at fault and not a value in the request.
  for (const fs::path& p : {one_, zero_}) {
    const auto res = b_->post("/api/process/quick-loop", quick(p, Json::object()));
    EXPECT_EQ(res.status, 400) << p;
    EXPECT_EQ(parse_json(res.body)["detail"], "Audio is too short to loop.");
  }
  const auto missing = b_->post("/api/process/quick-loop", quick(b_->samples() / "nothing.wav", Json::object()));
  EXPECT_EQ(missing.status, 404);
}

TEST_F(LoopToolRoutes, OneCycleTable) {
  const std::int64_t frames = 96000;
  struct Case {
    std::int64_t start, end;
    const char* action;
    int status;
    std::int64_t answer;
  };
  // The start stays put and the length changes: 1000 to 1100 doubled ends at 1000 + 200 = 1200.
  // Ends past the file are pulled back to the last frame, 95999: 90000 to 95000 would reach
  // 100000. In the last row that puts the end one frame before the 96000 that was sent.
  const Case cases[] = {
      {1000, 1004, "double", 200, 1004},  // 4 frames or fewer: as sent
      {1000, 1005, "half", 200, 1002},    // half of 5, rounded down
      {1000, 1100, "double", 200, 1200},
      {1000, 1100, "half", 200, 1050},
      {90000, 95000, "double", 200, frames - 1},
      {1000, 1100, "keep", 200, 1100},
      // An action it does not know was taken as "keep" without a word.
      {1000, 1100, "Double", 422, 0},
      {1000, 1100, "explode", 422, 0},
      {95990, 96000, "double", 200, frames - 1},  // doubled past the end
  };
  for (const auto& c : cases) {
    const auto res =
        b_->post("/api/process/one-cycle-loop",
                 {{"sample_path", saw_.string()}, {"loop_start", c.start}, {"loop_end", c.end}, {"action", c.action}});
    // Fatal, because the checks below read a reply whose shape depends on the status.
    ASSERT_EQ(res.status, c.status) << c.start << " " << c.action << " " << res.body;
    const Json r = parse_json(res.body);
    if (c.status == 200) {
      // The whole object is compared, so an extra field in the reply fails as well.
      EXPECT_EQ(r, (Json{{"loop_start", c.start}, {"loop_end", c.answer}})) << c.start << " " << c.action;
    } else if (c.status == 422) {
      EXPECT_EQ(r["detail"][0]["loc"], (Json{"body", "action"})) << r;
      EXPECT_EQ(r["detail"][0]["type"], "enum");
    } else {
      EXPECT_EQ(r["detail"], "The loop start lies at or past the end of the sample.");
    }
  }
  // Positions the file cannot hold, or a loop that ends before it starts,
  // are the named field's mistake.
  const struct {
    // When both positions are out of range the start is named, as in the first row and in 200000
    // to 200100. A start of 95999, the last frame, is still valid, so there the end is blamed. An
    // end of 96001 is one too many, while the table above has 96000 accepted.
    std::int64_t start, end;
    const char* field;
  } refused[] = {{-50, -10, "loop_start"}, {-1, 100, "loop_start"},    {1100, 1000, "loop_end"},
                 {500, 500, "loop_end"},   {95999, 96100, "loop_end"}, {200000, 200100, "loop_start"},
                 {1000, 96001, "loop_end"}};
  for (const auto& c : refused) {
    const auto res =
        b_->post("/api/process/one-cycle-loop",
                 {{"sample_path", saw_.string()}, {"loop_start", c.start}, {"loop_end", c.end}, {"action", "half"}});
    EXPECT_EQ(res.status, 422) << c.start << " " << c.end << " " << res.body;
    EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"], (Json::array({"body", c.field}))) << res.body;
  }
  // A tiny loop never opens the file, so even a file that is no audio answers.
  const fs::path text = b_->samples() / "notes.wav";
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the first request.
  std::ofstream(text) << "not audio";
  EXPECT_EQ(post_ok("/api/process/one-cycle-loop",
                    {{"sample_path", text.string()}, {"loop_start", 5}, {"loop_end", 7}, {"action", "double"}}),
            (Json{{"loop_start", 5}, {"loop_end", 7}}));
  // A file the reader does not recognise as audio is the user's: 400.
  EXPECT_EQ(b_->post("/api/process/one-cycle-loop",
                     {{"sample_path", text.string()}, {"loop_start", 5}, {"loop_end", 700}, {"action", "double"}})
                .status,
            400);
}

TEST_F(LoopToolRoutes, ZeroCrossingTable) {
  auto snap = [](const fs::path& p, std::int64_t index) {
    return post_ok("/api/process/zero-crossing", {{"sample_path", p.string()}, {"index", index}})["snapped_index"];
  };
  // The search reaches 500 frames to either side: from 599 it still finds frame 99, while from 600
  // it starts at frame 100, which is then the quietest in reach.
  for (std::int64_t index : {0, 1, 99, 100, 350, 599}) EXPECT_EQ(snap(step_, index), 99) << index;
  EXPECT_EQ(snap(step_, 600), 100);
  // Channels that cancel out are digital silence: every index answers itself but 0.
  EXPECT_EQ(snap(opposite_, 0), 1);
  EXPECT_EQ(snap(opposite_, 1234), 1234);
  // An index outside the file is the field's mistake, never answered as is.
  for (const std::int64_t outside : {std::int64_t{-1}, std::int64_t{-501}, std::int64_t{3000}, std::int64_t{3500}}) {
    // The file has 3000 frames, so 2999 is the last valid index and 3000 the first one refused.
    const auto res = b_->post("/api/process/zero-crossing", {{"sample_path", opposite_.string()}, {"index", outside}});
    EXPECT_EQ(res.status, 422) << outside << " " << res.body;
    EXPECT_EQ(parse_json(res.body)["detail"][0]["loc"], (Json::array({"body", "index"}))) << res.body;
  }
  // A DC-offset tone never crosses zero: the quietest frame of the window.
  const auto dc = snap(dc_, 5000).get<std::int64_t>();
  // Just the window of 500 frames around 5000 is checked, not which frame in it is the quietest.
  EXPECT_GE(dc, 4500);
  EXPECT_LE(dc, 5500);
  EXPECT_EQ(b_->post("/api/process/zero-crossing",
                     {{"sample_path", (b_->samples() / "nothing.wav").string()}, {"index", 3}})
                .status,
            404);
}

}  // namespace
}  // namespace qm::api
