// Sampling requests refused before their progress stream opens.
#include <gtest/gtest.h>

#include "route_fuzz_support.hpp"

namespace qm::app::route_fuzz {
namespace {

// A sampling run streams its progress: what the request got wrong answers
// before the stream opens, as 4xx with its reason (after the first event it
// could only break the stream), and a plan too large to lay out is refused
// at once.
TEST_F(RouteFuzz, SamplingRequestsAreRefusedBeforeTheirStreamOpens) {
  const fs::path allowed = base_ / "allowed";
  const std::string plain = (allowed / "plain").string();
  Generator gen(corpus_, kSeed);
  std::vector<Json> velocities;
  for (int v = 1; v <= 127; ++v) velocities.push_back(v);
  struct Case {
    const char* route;
    const char* model;
    Json fields;
    int status;
    std::string reason;
  };
  const std::string under_file = "The output folder cannot be made: '" + plain + "' is a file.";
  const std::vector<Case> cases = {
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", plain}}, 400, under_file},
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", plain + "/sub"}}, 400, under_file},
      {"/api/sample/hardware", "HardwareSamplePayload", {{"output_dir", "/etc/passwd"}}, 403, "Refusing to write"},
      {"/api/sample", "RealtimeSamplePayload", {{"output_dir", plain}, {"sample_rate", 48000}}, 400, under_file},
      // Every note at every velocity, four rounds, legato both ways: about
      // two hundred thousand renders.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", 0},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", velocities},
        {"round_robins", 4},
        {"capture_legato_up", true},
        {"capture_legato_down", true}},
       422,
       "The sampling plan would hold more than 65536 renders"},
      // Sixty-five thousand notes below MIDI's range, or billions with no
      // round to take them in: the door refuses them before any plan is
      // built.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", -65000},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", Json::array({1})},
        {"ambience_bus", 1},
        {"capture_legato_up", true}},
       422,
       R"("loc":["body","start_note"],"msg":"Input should be between 0 and 127")"},
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", -2147483649LL},
        {"round_robins", -2147483649LL}},
       422,
       R"("loc":["body","start_note"],"msg":"Input should be between 0 and 127")"},
      // On a plan the check accepts, the legato pairs of every note on an
      // ambience bus are refused by the session's own rule.
      {"/api/sample/native-session/open",
       "NativeSamplingOpenPayload",
       {{"output_dir", allowed.string()},
        {"mode", "automatic"},
        {"start_note", 0},
        {"end_note", 127},
        {"step_size", 1},
        {"velocities", Json::array({1})},
        {"ambience_bus", 1},
        {"capture_legato_up", true}},
       400,
       "Ambience output cannot be sampled with legato."},
  };
  // The folder refusals are checked with a plan the plan check accepts: it
  // runs first, and the generated values would meet it before the folder.
  const Json sound_plan{{"start_note", 60},    {"end_note", 60},       {"velocities", Json::array({100})},
                        {"round_robins", 1},   {"sample_rate", 48000}, {"sustain_time", 1.0},
                        {"release_time", 0.5}, {"bit_depth", "24"},    {"trim_threshold", -60.0},
                        {"tempo", nullptr}};
  for (const Case& c : cases) {
    Json body = gen.model_body(ModelCatalog::instance(), c.model, 0, 0.0);
    {
      for (auto it = sound_plan.begin(); it != sound_plan.end(); ++it)
        if (body.contains(it.key())) body[it.key()] = *it;
      if (body.contains("hardware") && body["hardware"].is_object() && body["hardware"].contains("sample_rate"))
        body["hardware"]["sample_rate"] = 48000;
      // A native session's generated plug-in slots would be refused on
      // their own account, whichever check runs first: it renders none here.
      if (body.contains("slots")) body["slots"] = nullptr;
    }
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) body[it.key()] = *it;
    const Answer a = send(port_, "POST", c.route, {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.fields.dump().substr(0, 200) << ": " << a.body;
    EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.route << ": " << a.body;
    EXPECT_LT(a.seconds, static_cast<double>(kRequestBound.count())) << c.route;
  }
}

}  // namespace
}  // namespace qm::app::route_fuzz
