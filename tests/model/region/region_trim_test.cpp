// Which frames of a sample file an export writes for a region.
#include <gtest/gtest.h>

#include <limits>

#include "model/region_schema.hpp"

namespace qm::model {
namespace {

// Tables of region objects and the frame ranges an export takes from them. trim_baked_in tells
// whether the sample file already has the trim applied, and in that case region_trim returns the
// whole file instead of cutting it again. Otherwise region_trim reads the start and end fields and
// clamps them to the file length. export_span starts from such a trim and, for a looping export,
// widens it to take in the loop.
TEST(RegionTrimBakedIn, OnlyForBakedRegionsThatDoNotLoop) {
  struct Case {
    const char* region;
    bool expected;
  };
  // A loop counts when the mode is set and not off, and the end lies past the start after
  // conversion to integers. Hence 12 and 12.9 both become 12 and make no loop, while the strings
  // "10" and "20" do. The mode is trimmed and compared without case. fxBaked goes by truthiness,
  // so the string "false" counts as set but 0 does not.
  const Case cases[] = {
      {R"({"fxBaked": true, "loop_mode": "loop_forward", "loop_start": 100, "loop_end": 50})", true},
      {R"({"fxBaked": true, "loop_mode": "one_shot", "loop_start": 0, "loop_end": 1000})", false},
      {R"({"fxBaked": true, "loop_mode": " Loop_Off ", "loop_start": 0, "loop_end": 1000})", true},
      {R"({"fxBaked": true, "loop_mode": "loop_forward", "loop_start": "10", "loop_end": "x"})", true},
      {R"({"fxBaked": true, "loop_mode": "loop_forward", "loop_start": 12, "loop_end": 12.9})", true},
      {R"({"fxBaked": true, "loop_mode": "loop_forward", "loop_start": "10", "loop_end": "20"})", false},
      {R"({"fxBaked": "false", "loop_mode": "none", "loop_start": 0, "loop_end": 10})", true},
      {R"({"fxBaked": true, "loop_start": 0, "loop_end": 10})", true},
      {R"({"fxBaked": true, "loop_mode": "loop_forward"})", true},
      {R"({"fxBaked": false, "loop_mode": "none"})", false},
      {R"({"loop_mode": "none"})", false},
      {R"({"fxBaked": 0})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(trim_baked_in(Json::parse(c.region)), c.expected);
  }
  // JSON text has no literal for infinity, so this value is built in code. It must raise an error
  // and not pass as an unusable loop bound.
  const Json infinite = {{"fxBaked", true},
                         {"loop_mode", "loop_forward"},
                         {"loop_start", 0},
                         {"loop_end", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(trim_baked_in(infinite), OverflowError);
}

TEST(RegionTrim, SpansOfTheFile) {
  struct Case {
    const char* region;
    std::int64_t frames;
    // The first frame is included and the second is not, so equal values mean an empty span.
    FrameSpan expected;
  };
  // An end at or before the start falls back to the file end, so 900..100 gives 900..1000. Halves
  // round to the even neighbour: 12.5 becomes 12 and 13.5 becomes 14. A null field yields to the
  // next name, which is how trimStart supplies 5, and trimEnd is preferred to end.
  const Case cases[] = {
      {R"({})", 1000, {0, 1000}},
      {R"({"sampleEnd": 0})", 1000, {0, 1000}},
      {R"({"sampleStart": 900, "sampleEnd": 100})", 1000, {900, 1000}},
      {R"({"sampleStart": 5000})", 1000, {1000, 1000}},
      {R"({"sampleEnd": 4000})", 1000, {0, 1000}},
      {R"({"sampleEnd": -5})", 1000, {0, 1000}},
      {R"({"sampleStart": 100, "trimStart": 5})", 1000, {100, 1000}},
      {R"({"sampleStart": null, "trimStart": 5})", 1000, {5, 1000}},
      {R"({"sampleStart": 12.5})", 1000, {12, 1000}},
      {R"({"sampleStart": 13.5})", 1000, {14, 1000}},
      {R"({"sampleStart": "abc", "end": "600"})", 1000, {0, 600}},
      {R"({"start": 10, "trimEnd": 20, "end": 30})", 1000, {10, 20}},
      {R"({"sampleEnd": "x"})", 1000, {0, 1000}},
      {R"({})", 0, {0, 0}},
      {R"({"sampleStart": 10, "sampleEnd": 20})", 0, {0, 0}},
      {R"({"fxBaked": true, "sampleStart": 100, "sampleEnd": 200, "loop_mode": "loop_forward", "loop_start": 100,
           "loop_end": 50})",
       1000,
       {0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    const FrameSpan span = region_trim(Json::parse(c.region), c.frames);
    EXPECT_EQ(span, c.expected);
    // These bounds hold for every row, including empty files, so a caller can subtract the ends
    // without getting a negative length.
    EXPECT_LE(0, span.first);
    EXPECT_LE(span.first, span.second);
    EXPECT_LE(span.second, std::max<std::int64_t>(c.frames, 0));
  }
}

TEST(RegionExportSpan, LoopWidensTheTrim) {
  struct Case {
    const char* loop;
    bool looping;
    FrameSpan expected;
  };
  // The trim is 200..800 in a file of 1000 frames. A loop of 300..2000 is clamped to 1000 and
  // moves only the end, giving 200..1000. An empty loop, a bound that is not a number or a null
  // one leaves the trim alone, and 900.7 is cut down to 900.
  const Case cases[] = {
      {R"("loop_start": 100, "loop_end": 900)", true, {100, 900}},
      {R"("loop_start": 300, "loop_end": 2000)", true, {200, 1000}},
      {R"("loop_start": 500, "loop_end": 500)", true, {200, 800}},
      {R"("loop_start": "x", "loop_end": 900)", true, {200, 800}},
      {R"("loop_start": -50, "loop_end": 400)", true, {0, 800}},
      {R"("loop_start": "100", "loop_end": 900.7)", true, {100, 900}},
      {R"("loop_start": 100, "loop_end": 900)", false, {200, 800}},
      {R"("loop_start": null, "loop_end": 900)", true, {200, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    // Rows hold only the loop fields; the common trim is put in front to form the full object.
    const Json region = Json::parse(std::string(R"({"sampleStart": 200, "sampleEnd": 800, )") + c.loop + "}");
    const FrameSpan span = export_span(region, 1000, c.looping);
    EXPECT_EQ(span, c.expected);
    // A loop may extend the trim but must not shrink it, so frames 200 to 800 stay inside.
    EXPECT_LE(span.first, 200);
    EXPECT_GE(span.second, 800);
  }
  const Json infinite = {{"loop_start", 0}, {"loop_end", -std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(export_span(infinite, 1000, true), OverflowError);
  // Without looping the loop fields must not be converted, so the same infinite bound causes no
  // error and the whole file is returned.
  EXPECT_EQ(export_span(infinite, 1000, false), FrameSpan(0, 1000));
}

}  // namespace
}  // namespace qm::model
