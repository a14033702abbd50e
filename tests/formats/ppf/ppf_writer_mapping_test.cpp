// The writer's reading of region records: defaults, clamps, the loop rule,
// trims and the tolerant integer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "formats/ppf/ppf_mapping.hpp"

namespace ppf = qm::formats::ppf;
using qm::Json;

// An empty record still yields every field: loop points, sample end and path that have no value
// are null rather than left out.
TEST(PpfMapping, EmptyRegionGivesTheDefaultsInOrder) {
  const Json m = ppf::region_mapping(Json::object());
  const Json want = Json::parse(R"({"low": 0, "high": 127, "root": 60, "center_note": 60, "lovel": 1, "hivel": 127,
    "volume": 0.0, "pan": 0.0, "tune": 0.0, "fixed_pitch": false, "one_shot": true, "loops": false,
    "loop_start": null, "loop_end": null, "sample_start": 0, "sample_end": null, "path": null})");
  // Compared as text rather than as values, so a 0.0 that turned into 0, or a field written in
  // another order, fails here.
  EXPECT_EQ(m.dump(), want.dump());
}

// For a value with several spellings, the first one that is not null wins, and only then is it
// read and clamped. So a null low_key lets lokey's 36 through, while an empty low_key is taken,
// does not read, and gives the default 0.
TEST(PpfMapping, KeysVelocitiesRootTuneAndCentreFromTheirNames) {
  struct Case {
    const char* region;
    const char* field;
    // The field's JSON text: a string keeps its quotes, and 30.0 differs from 30.
    const char* want;
  };
  // Tune is in semitones, coarse plus fine / 100: -12 + 50 / 100 = -11.5. A fine part that does
  // not read counts as 0, and a plain "tune" key is not read at all. An unreadable centre note
  // falls back to the key centre, here 62. Fixed pitch goes by truthiness, so the non-empty string
  // "false" turns it on. A path is passed through as it stands, even the number 7.
  const std::vector<Case> cases = {
      {R"({"lokey": 130})", "low", "127"},
      {R"({"low_key": -5})", "low", "0"},
      {R"({"low_key": null, "lokey": 36})", "low", "36"},
      {R"({"low_key": "", "lokey": 36})", "low", "0"},
      {R"({"hikey": "64"})", "high", "64"},
      {R"({"lovel": 0})", "lovel", "1"},
      {R"({"hivel": 200})", "hivel", "127"},
      {R"({"pitch_keycenter": "60.5"})", "root", "60"},
      {R"({"pitch_keycenter": 61.5})", "root", "62"},
      {R"({"rootKey": 48, "root_key": 50})", "root", "50"},
      {R"({"coarse_tune": -12, "fine_tune": 50})", "tune", "-11.5"},
      {R"({"coarse_tune": 2, "fine_tune": "sharp"})", "tune", "2.0"},
      {R"({"tune_coarse": 1, "tune_fine": "-25"})", "tune", "0.75"},
      {R"({"tune": 5})", "tune", "0.0"},
      {R"({"ppf_center_note": 48, "pitch_keycenter": 60})", "center_note", "48"},
      {R"({"ppf_center_note": "high", "pitch_keycenter": 62})", "center_note", "62"},
      {R"({"ppf_center_note": 300})", "center_note", "127"},
      {R"({"volume": ""})", "volume", "0.0"},
      {R"({"volume": "-6.5"})", "volume", "-6.5"},
      {R"({"pan": 30})", "pan", "30.0"},
      {R"({"fixed_pitch": "false"})", "fixed_pitch", "true"},
      {R"({"fixed_pitch": 0})", "fixed_pitch", "false"},
      {R"({"absolute_path": "/a.wav", "path": "/b.wav"})", "path", "\"/a.wav\""},
      {R"({"path": null, "sample": 7})", "path", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(ppf::region_mapping(Json::parse(c.region))[c.field].dump(), c.want);
  }
}

// One loop rule: a looping mode and an end that reads as an integer past the
// start (a missing start counts as 0).
TEST(PpfMapping, LoopsOnlyWithALoopingModeAndAnEndPastTheStart) {
  struct Case {
    const char* region;
    bool loops;
    const char* start;
    const char* end;
    // Without a usable loop this is true; with one it is false unless the record sets one_shot
    // itself, so both flags can hold at once.
    bool one_shot;
  };
  // Any mode that is not one of the off spellings loops, "sustain" included, and case does not
  // matter. The end must lie strictly past the start: 500 to 500 is no loop, and the given start
  // is then dropped to null as well. "99.5" rounds to the even 100.
  const std::vector<Case> cases = {
      {R"({"loop_mode": "loop_forward", "loop_start": 10, "loop_end": 500})", true, "10", "500", false},
      {R"({"loop_mode": "LOOP_FORWARD", "loop_end": 500})", true, "0", "500", false},
      {R"({"loop_mode": "loop_forward", "loop_end": 0})", false, "null", "null", true},
      {R"({"loop_mode": "loop_forward", "loop_start": 500, "loop_end": 500})", false, "null", "null", true},
      {R"({"loop_mode": "loop_forward"})", false, "null", "null", true},
      {R"({"loop_mode": "loop_forward", "loop_end": ""})", false, "null", "null", true},
      {R"({"loop_mode": "loop_forward", "loop_end": "end"})", false, "null", "null", true},
      {R"({"loop_mode": "loop_forward", "loop_start_frame": 4, "loop_end_frame": "99.5"})", true, "4", "100", false},
      {R"({"loop_mode": "loop_forward", "loop_end": 900, "one_shot": 1})", true, "0", "900", true},
      {R"({"loop_mode": "sustain", "loop_end": 900})", true, "0", "900", false},
      {R"({"loop_mode": "none", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": "off", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": "one_shot", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": "OneShot", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": "0", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": 0, "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_mode": "no_loop", "loop_end": 5000})", false, "null", "null", true},
      {R"({"loop_end": 5000})", false, "null", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    const Json m = ppf::region_mapping(Json::parse(c.region));
    EXPECT_EQ(m["loops"].get<bool>(), c.loops);
    // Compared as text, so null and a frame number fit the same column.
    EXPECT_EQ(m["loop_start"].dump(), c.start);
    EXPECT_EQ(m["loop_end"].dump(), c.end);
    EXPECT_EQ(m["one_shot"].get<bool>(), c.one_shot);
  }
}

// An end at or before the start is dropped while the start stays: 100 with 80 gives 100 and null.
TEST(PpfMapping, TrimsTakeTheFirstKeyAndEndOnlyPastTheStart) {
  struct Case {
    const char* region;
    const char* start;
    const char* end;
  };
  // A negative start is kept, not clamped to 0. The spellings are not symmetric: sample_start is
  // read, but sample_end is not, so 4000 under that name leaves the end null.
  const std::vector<Case> cases = {
      {R"({"sampleStart": 100, "sample_start": 50})", "100", "null"},
      {R"({"sample_start": 50})", "50", "null"},
      {R"({"trimStart": 100, "trimEnd": 80})", "100", "null"},
      {R"({"end": 0})", "0", "null"},
      {R"({"start": -20, "end": 10})", "-20", "10"},
      {R"({"sampleEnd": 4000, "end": 10})", "0", "4000"},
      {R"({"sample_end": 4000})", "0", "null"},
      // Baked through the effect rack without a usable loop: already cut.
      {R"({"fxBaked": true, "sampleStart": 100, "sampleEnd": 4000})", "0", "null"},
      {R"({"fxBaked": true, "sampleStart": 100, "sampleEnd": 4000, "loop_mode": "loop_forward",
           "loop_start": 10, "loop_end": 2000})",
       "100", "4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    const Json m = ppf::region_mapping(Json::parse(c.region));
    EXPECT_EQ(m["sample_start"].dump(), c.start);
    EXPECT_EQ(m["sample_end"].dump(), c.end);
  }
}

// Unlike keys and tune, these two have no fallback for unreadable text; only an empty string, as
// in the table above, gives 0.0.
TEST(PpfMapping, AVolumeOrPanThatIsNoNumberFailsTheMapping) {
  EXPECT_THROW(ppf::region_mapping(Json::parse(R"({"volume": "loud"})")), qm::ValueError);
  EXPECT_THROW(ppf::region_mapping(Json::parse(R"({"pan": "left"})")), qm::ValueError);
  // EXPECT_THROW also accepts derived types, so this pins no narrower kind of error for a list.
  EXPECT_THROW(ppf::region_mapping(Json::parse(R"({"pan": [1]})")), qm::Error);
}

TEST(PpfMapping, TolerantIntegerRoundsHalfToEvenAndFallsBack) {
  // JSON text has no literal for infinity or NaN, so these values are built in code instead of
  // parsed.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    std::int64_t want;
  };
  // The fallback -7 is a value no readable entry gives, so it cannot be mistaken for a result.
  // Halves go to the even neighbour: 60.5 to 60, 61.5 to 62. Text may carry blanks and an
  // exponent, and booleans count as 1 and 0.
  const std::vector<Case> cases = {
      {60.5, 60},  {61.5, 62}, {-0.5, 0},     {"61.5", 62}, {" 1e2 ", 100},
      {true, 1},   {false, 0}, {nullptr, -7}, {"x", -7},    {Json::array(), -7},
      {"nan", -7}, {nan, -7},  {inf, -7},     {-inf, -7},   {"inf", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ppf::_int(c.value, -7), c.want);
  }
  // An infinite loop point or trim is one that does not read: its default.
  const Json m = ppf::region_mapping(Json{{"loop_mode", "loop_forward"}, {"loop_end", inf}, {"sampleStart", -inf}});
  // The mode does loop, but the infinite end reads as missing, which leaves no loop.
  EXPECT_FALSE(m["loops"].get<bool>());
  EXPECT_EQ(m["sample_start"], 0);
}
