// Values no sample can have, sent to the loop, analysis and slicing routes
// of the real backend: each is refused with a 4xx that names its field and
// the range it allows, where it used to be clamped or dropped in silence.
#include <gtest/gtest.h>

#include "loop_routes_support.hpp"

namespace qm::api {
namespace {

using namespace test;

TEST(FieldRanges, ImpossibleValuesAreRefusedNamingTheirField) {
  LoopBackend b;
  ASSERT_TRUE(b.ready()) << b.process().err();
  // 44,100 frames: one second at 44.1 kHz.
  const fs::path tone = b.sox("tone.wav", "-r 44100 -b 16 -c 1", "synth 1 sawtooth 220 gain -6");
  const std::string path = tone.string();
  const Json quick{{"sample_path", path}, {"loop_start_pct", 10}, {"loop_end_pct", 90}, {"xfade_pct", 10}};
  const Json xfade{{"sample_path", path}, {"loop_start", 10000}, {"loop_end", 30000}};
  const Json tune{{"samplePath", path}, {"rootKey", 57}};
  const Json split{{"sample_path", path}, {"preview_only", true}};
  const auto with = [](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  const struct {
    const char* route;
    Json body;
    const char* field;
    const char* range;  // in the message
  } cases[] = {
      {"/api/process/quick-loop", with(quick, "loop_end_pct", 150), "loop_end_pct", "between 0 and 100"},
      {"/api/process/quick-loop", with(quick, "loop_start_pct", -10), "loop_start_pct", "between 0 and 100"},
      // The period-locked loop is 40 to 80 ms long whatever it was asked.
      {"/api/process/quick-loop", with(quick, "target_loop_ms", 500), "target_loop_ms", "0 or between 40 and 80"},
      {"/api/process/quick-loop", with(quick, "target_loop_ms", 10), "target_loop_ms", "0 or between 40 and 80"},
      // Past any sample at the door; past this one (a second long) once it is open.
      {"/api/process/apply-xfade", with(xfade, "xfade_ms", -5), "xfade_ms", "between 0 and 3600000"},
      {"/api/process/apply-xfade", with(xfade, "xfade_ms", 1e9), "xfade_ms", "between 0 and 3600000"},
      {"/api/process/apply-xfade", with(xfade, "xfade_ms", 5000), "xfade_ms", "between 0 and 1000 ms"},
      // The curve was run at 0.05 and the filter's sweep started at 20 Hz
      // for anything below: 0 still asks for the curve's default.
      {"/api/process/apply-xfade", with(xfade, "curve_amount", 0.01), "curve_amount", "0 or between 0.05 and 8"},
      {"/api/process/apply-xfade", with(xfade, "filter_frequency", 0), "filter_frequency", "between 20 and 192000"},
      {"/api/audio/measure-fine-tune", with(with(tune, "loopStart", 1000), "loopEnd", 99000), "loopEnd",
       "between 0 and 44100"},
      {"/api/audio/detect-root-key", Json{{"samplePath", path}, {"sampleStart", 50000}}, "sampleStart",
       "between 0 and 44099"},
      {"/api/process/split-wave", with(split, "start_note", 200), "start_note", "between 0 and 127"},
      {"/api/process/split-wave", with(split, "start_note", -5), "start_note", "between 0 and 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
    const auto reply = b.post(c.route, c.body);
    EXPECT_GE(reply.status, 400);
    EXPECT_LT(reply.status, 500) << reply.body;
    const Json answer = parse_json(reply.body);
    ASSERT_TRUE(answer.contains("detail") && answer["detail"].is_array()) << reply.body;
    EXPECT_EQ(answer["detail"][0]["loc"], (Json{"body", c.field}));
    EXPECT_NE(answer["detail"][0]["msg"].get<std::string>().find(c.range), std::string::npos) << reply.body;
  }
  // Nothing was written beside the take.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.samples()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::api
