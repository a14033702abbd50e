/*
 * Pins how a sampling request becomes an ordered list of takes, each with its note, key and
 * velocity ranges, round and file name. Precomputed jobs come first, then the mode decides: an
 * automatic grid of notes, velocities and rounds, or a custom list of zones. Both plan modes pass
 * their project text through the same cleaning as make_sample_filename. Most tests give a small
 * JSON payload and read back single columns, as defaults, clamping and order are what a caller
 * notices.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "sampling/engine/sampling_jobs.hpp"

namespace qm::sampling {
namespace {

// Reads one integer field from each job in job order, so a comparison checks the order as well as
// the values. A missing or non-numeric field throws and fails the test.
std::vector<std::int64_t> column(const std::vector<Json>& jobs, const char* key) {
  std::vector<std::int64_t> out;
  for (const auto& j : jobs) out.push_back(j[key].get<std::int64_t>());
  return out;
}

TEST(SampleFilename, DefaultStyleTable) {
  struct Case {
    Json project;
    int note;
    int velocity;
    int rr;
    Json rr_count;
    std::string name;
  };
  // Characters unfit for a file name become underscores, then dots, spaces and underscores are
  // trimmed from the ends: "  .Live: Set?. " gives "Live__Set", and "._ _." leaves nothing and
  // falls back to "Instrument". The round suffix depends on the count, not on the round: round 3
  // of 1 gets none, round 1 of 2 gets _rr1. Note 60 is C4, so 0 is C-1 and 127 is G9.
  const Case cases[] = {
      {"My Piano", 60, 127, 2, 3, "My_Piano_C4_v-127_rr2.wav"},
      {"A/B", 61, 100, 3, 1, "A_B_C#4_v-100.wav"},
      {"", 0, 127, 1, 1, "Instrument_C-1_v-127.wav"},
      {nullptr, 127, 1, 1, nullptr, "Instrument_G9_v-1.wav"},
      {"  .Live: Set?. ", 60, 127, 1, 1, "Live__Set_C4_v-127.wav"},
      {"._ _.", 60, 127, 1, 1, "Instrument_C4_v-127.wav"},
      {"Tab\tand\nline", 60, 127, 1, 2, "Tab_and_line_C4_v-127_rr1.wav"},
      {"x", 60, 127, 1, "2", "x_C4_v-127_rr1.wav"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_sample_filename(c.project, c.note, c.velocity, c.rr, c.rr_count), c.name) << c.project.dump();
  // Only the exact style text selects the random shape.
  EXPECT_EQ(make_sample_filename("P", 60, 100, 1, 1, "Note_Vel_Random"), "P_C4_v-100.wav");
  // A note must be a JSON integer, so even 60.0 is refused. The round count is more lenient: the
  // text "2" is read in the table above, while "two" is refused.
  EXPECT_THROW(make_sample_filename("P", 60.0, 100), ValueError);
  EXPECT_THROW(make_sample_filename("P", 60, 100, 1, "two"), ValueError);
}

// A plan names all its takes with one cleaned project text: every name is
// the one the take would get alone, for both plan modes.
TEST(SampleFilename, PlannedTakesCleanTheProjectLikeASingleTake) {
  const Json project = "  .Dark*Pad: Set?. ";
  // From 59 to 62 in steps of 3 gives notes 59 and 62; times two velocities and two rounds, that
  // makes 8 takes.
  std::vector<Json> jobs = build_sampling_jobs({{"project_name", project},
                                                {"start_note", 59},
                                                {"end_note", 62},
                                                {"step_size", 3},
                                                {"velocities", {40, 127}},
                                                {"round_robins", 2}});
  ASSERT_EQ(jobs.size(), 8u);
  for (const Json& job : jobs) {
    EXPECT_EQ(job["output_filename"], make_sample_filename(project, job["note"], job["velocity"], job["rr"], 2));
  }
  EXPECT_EQ(jobs[0]["output_filename"], "Dark_Pad__Set_B3_v-40_rr1.wav");
  jobs = build_sampling_jobs({{"mode", "custom"},
                              {"project_name", project},
                              {"sampling_plan", {{{"root_key", 60}}, {{"root_key", 64}, {"rr", 2}, {"rr_count", 2}}}}});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["output_filename"], "Dark_Pad__Set_C4_v-127.wav");
  EXPECT_EQ(jobs[1]["output_filename"], "Dark_Pad__Set_E4_v-127_rr2.wav");
}

TEST(SampleFilename, RandomStyleAndTokens) {
  // The token is passed in here, so the whole name can be compared. Without one it is random, and
  // the next check can match the shape alone.
  EXPECT_EQ(make_sample_filename("P", 61, 100, 1, 1, "note_vel_random", std::string("AB12")), "C#4-V100-AB12.wav");
  const Regex shape(R"(C#4-V100-[A-Z0-9]{4}\.wav)");
  // Round 5 of 5 adds no _rr suffix in this style; the token is what keeps rounds apart.
  EXPECT_TRUE(shape.fullmatch(make_sample_filename("P", 61, 100, 5, 5, "note_vel_random")));

  std::set<std::string> used;
  // The function records each token in the set it is given. The set's size of 200 therefore shows
  // both that it inserts and that it avoids what is already there.
  for (int i = 0; i < 200; ++i) random_name_token(&used);
  EXPECT_EQ(used.size(), 200u);  // no repeats within one set
  // A set that holds every short token forces the longer fallback token.
  std::set<std::string> full;
  const auto& a = NAME_TOKEN_ALPHABET;
  // Fills the set with every two-character token, so a request for length 2 cannot be met.
  // Retrying at that length would not end; the result has four characters instead and is recorded
  // like the others.
  for (char c1 : a)
    for (char c2 : a) full.insert(std::string{c1, c2});
  const std::string t = random_name_token(&full, 2);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_TRUE(full.count(t));
}

TEST(BuildSamplingJobs, DefaultPlan) {
  const auto jobs = build_sampling_jobs(Json::object());
  ASSERT_EQ(jobs.size(), 9u);
  // Notes run from 36 to 84 in steps of 6, which gives (84 - 36) / 6 + 1 = 9. Neighbours split the
  // keys at their midpoint: between 36 and 42 that is 39, so the first range ends at 39 and the
  // next starts at 40. The outer ranges stop at the first and last note of the plan, so no key is
  // left out or covered twice.
  EXPECT_EQ(column(jobs, "note"), (std::vector<std::int64_t>{36, 42, 48, 54, 60, 66, 72, 78, 84}));
  EXPECT_EQ(column(jobs, "lo_key"), (std::vector<std::int64_t>{36, 40, 46, 52, 58, 64, 70, 76, 82}));
  EXPECT_EQ(column(jobs, "hi_key"), (std::vector<std::int64_t>{39, 45, 51, 57, 63, 69, 75, 81, 84}));
  EXPECT_EQ(jobs.front()["output_filename"], "Instrument_C2_v-127.wav");
  EXPECT_EQ(jobs.back()["output_filename"], "Instrument_C6_v-127.wav");
  const Json expected_first = {{"note", 36},
                               {"velocity", 127},
                               {"rr", 1},
                               {"lo_key", 36},
                               {"hi_key", 39},
                               {"root_key", 36},
                               {"lo_vel", 0},
                               {"hi_vel", 127},
                               {"capture_velocity", 127},
                               {"output_filename", "Instrument_C2_v-127.wav"},
                               {"rr_count", 1},
                               {"group", "default"}};
  EXPECT_EQ(jobs.front().dump(), expected_first.dump());  // values and key order
}

// A plan from outside is sized before it is built: a huge note range or
// round count is refused at once (one such payload exhausted memory), while
// the largest real grids still plan.
TEST(BuildSamplingJobs, OversizedPlansAreRefusedBeforeTheyAreBuilt) {
  // The first payload is large through its note range alone. In the second, the span between the
  // notes is 1.8e19, more than a signed 64-bit integer holds, so a plain subtraction would
  // overflow before any limit could be checked. The third has an ordinary 128 notes, and the round
  // count alone makes it huge.
  const std::vector<Json> refused = {
      {{"end_note", 9e6}},
      {{"start_note", -9000000000000000000LL}, {"end_note", 9000000000000000000LL}, {"step_size", 1}},
      {{"start_note", 0}, {"end_note", 127}, {"step_size", 1}, {"round_robins", 1000000000}},
  };
  for (const Json& payload : refused) {
    EXPECT_THROW(build_sampling_jobs(payload), ValueError) << payload.dump();
  }
  Json velocities = Json::array();
  for (int v = 1; v <= 127; ++v) velocities.push_back(v);
  const auto largest = build_sampling_jobs(
      {{"start_note", 0}, {"end_note", 127}, {"step_size", 1}, {"velocities", velocities}, {"round_robins", 4}});
  EXPECT_EQ(largest.size(), 128u * 127u * 4u);
}

TEST(BuildSamplingJobs, AutomaticGridVariants) {
  // Layers are sorted by velocity first, then split at midpoints rounded down: 40 and 80 meet at
  // 60, 80 and 127 at 103. The lowest layer reaches down to 0 and the highest up to 127, so every
  // velocity finds a layer.
  auto jobs = build_sampling_jobs({{"velocities", {127, 40, 80}}, {"start_note", 60}, {"end_note", 60}});
  EXPECT_EQ(column(jobs, "lo_vel"), (std::vector<std::int64_t>{0, 61, 104}));
  EXPECT_EQ(column(jobs, "hi_vel"), (std::vector<std::int64_t>{60, 103, 127}));

  // Repeated velocities are one layer: two would leave the second an empty
  // range (lovel 128, hivel 127 for [127, 127]).
  for (Json velocities : {Json::array({100, 100}), Json::array({127, 127})}) {
    jobs = build_sampling_jobs({{"velocities", velocities}, {"start_note", 60}, {"end_note", 60}});
    EXPECT_EQ(column(jobs, "lo_vel"), (std::vector<std::int64_t>{0})) << velocities;
    EXPECT_EQ(column(jobs, "hi_vel"), (std::vector<std::int64_t>{127})) << velocities;
  }

  // The step does not land on the end note: 84 is the last note and 90 would be past 86. The last
  // range is stretched to 86 so that the requested keys stay covered.
  jobs = build_sampling_jobs({{"start_note", 36}, {"end_note", 86}, {"step_size", 6}});
  EXPECT_EQ(jobs.back()["note"], 84);
  EXPECT_EQ(jobs.back()["hi_key"], 86);

  jobs = build_sampling_jobs({{"round_robins", 3}, {"project_name", "P"}, {"start_note", 60}, {"end_note", 60}});
  EXPECT_EQ(column(jobs, "rr"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(jobs[2]["output_filename"], "P_C4_v-127_rr3.wav");
  EXPECT_EQ(jobs[2]["rr_count"], 3);
  // Zero rounds, or a start above the end, is a valid request with nothing in it: the list is
  // empty and nothing is thrown. Compare the step size, where a value below one is refused.
  EXPECT_TRUE(build_sampling_jobs({{"round_robins", 0}}).empty());
  EXPECT_TRUE(build_sampling_jobs({{"start_note", 90}, {"end_note", 80}}).empty());

  // An unreadable or null snake_case key falls back even when the camelCase one is set.
  jobs = build_sampling_jobs({{"start_note", nullptr}, {"startNote", 80}, {"end_note", 40}});
  EXPECT_EQ(jobs.front()["note"], 36);
  // An empty naming_style does give way to namingStyle, unlike the null start_note above, which
  // hides startNote and falls back to 36.
  jobs = build_sampling_jobs(
      {{"startNote", 80}, {"endNote", 80}, {"naming_style", ""}, {"namingStyle", "note_vel_random"}});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["note"], 80);
  // The random token follows this prefix, so only the start is compared. rfind with position 0
  // finds the text at the very start or not at all.
  EXPECT_EQ(jobs[0]["output_filename"].get<std::string>().rfind("G#5-V127-", 0), 0u);

  // The mode is compared as exact text, capitals included, and an unknown one plans no takes
  // instead of falling back to the automatic grid.
  EXPECT_TRUE(build_sampling_jobs({{"mode", "Automatic"}}).empty());
  EXPECT_TRUE(build_sampling_jobs({{"mode", "other"}}).empty());
  // The number 1 must arrive as a JSON true: in this comparison a number and a boolean are never
  // equal.
  for (const auto& j : build_sampling_jobs({{"replace_existing", 1}, {"end_note", 40}}))
    EXPECT_EQ(j["replace_existing"], true);
}

TEST(BuildSamplingJobs, VelocitiesAreLenientAndPlayable) {
  const auto jobs =
      build_sampling_jobs({{"velocities", {0, "64.5", 300, "loud"}}, {"start_note", 60}, {"end_note", 60}});
  // 0 -> 1 (never a silent layer), "64.5" -> 64, 300 -> 127, unreadable -> 127,
  // and the two 127 layers merged.
  EXPECT_EQ(column(jobs, "velocity"), (std::vector<std::int64_t>{1, 64, 127}));
  // Single entries are read leniently, but the container is not: a lone text, even a numeric one,
  // is not taken as a list of one velocity.
  EXPECT_THROW(build_sampling_jobs({{"velocities", "127"}}), ValueError);
}

TEST(BuildSamplingJobs, StepBelowOneRefused) {
  EXPECT_THROW(build_sampling_jobs({{"step_size", 0}}), ValueError);
  EXPECT_THROW(build_sampling_jobs({{"stepSize", -6}}), ValueError);
  // A custom plan has no grid to step through, so the value that is refused above does no harm
  // here.
  EXPECT_NO_THROW(build_sampling_jobs({{"mode", "custom"}, {"step_size", 0}}));
}

// Ready-made jobs win over both the mode and the sampling plan. They are handed back without added
// fields, so even replace_existing from the payload is not stamped on them.
TEST(BuildSamplingJobs, PrecomputedJobsCopiedAsGiven) {
  const Json payload = {{"precomputed_jobs", {{{"note", 60}, {"x", {1, 2}}}, {{"note", 48}}}},
                        {"mode", "custom"},
                        {"sampling_plan", {{{"root_key", 70}}}},
                        {"replace_existing", true}};
  auto jobs = build_sampling_jobs(payload);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], payload["precomputed_jobs"][0]);
  EXPECT_FALSE(jobs[0].contains("replace_existing"));
  // Changing a returned job must leave the payload as it was.
  jobs[0]["note"] = 1;
  EXPECT_EQ(payload["precomputed_jobs"][0]["note"], 60);
  EXPECT_THROW(build_sampling_jobs({{"precomputed_jobs", {1, 2}}}), ValueError);
  // An empty list is ignored.
  EXPECT_EQ(build_sampling_jobs({{"precomputed_jobs", Json::array()}, {"end_note", 36}}).size(), 1u);
}

TEST(BuildSamplingJobs, CustomZoneFields) {
  // Each zone tests one repair. Reversed keys 72 and 60 are swapped, and root 80 is then pulled
  // into that range, to 72. Without a root the midpoint is taken and a half goes to the even key:
  // 60.5 gives 60, 61.5 gives 62. Round 3 of 2 raises the count to 3, and velocity 5 below lo_vel
  // 10 is captured at 10. A null zone is planned from defaults.
  const Json payload = {{"mode", "custom"},
                        {"project_name", "P"},
                        {"sampling_plan",
                         {{{"root_key", 64}},
                          {{"lo_key", 72}, {"hi_key", 60}, {"root_key", 80}},
                          {{"lo_key", 60}, {"hi_key", 61}},
                          {{"loKey", 61}, {"hiKey", 62}},
                          {{"rr", 3}, {"rr_count", 2}, {"velocity", 5}, {"lo_vel", 10}, {"id", 7}, {"group", nullptr}},
                          nullptr}}};
  const auto jobs = build_sampling_jobs(payload);
  ASSERT_EQ(jobs.size(), 6u);
  // Compared as dumped text below, so the key order counts too. Here lo_vel starts at 1, where the
  // automatic grid starts at 0, and a lone root makes a range of one key.
  const Json first = {{"note", 64},
                      {"velocity", 127},
                      {"rr", 1},
                      {"lo_key", 64},
                      {"hi_key", 64},
                      {"root_key", 64},
                      {"lo_vel", 1},
                      {"hi_vel", 127},
                      {"capture_velocity", 127},
                      {"output_filename", "P_E4_v-127.wav"},
                      {"rr_count", 1},
                      {"sequence_index", 0},
                      {"group", "default"},
                      {"id", "zone_1"}};
  EXPECT_EQ(jobs[0].dump(), first.dump());
  EXPECT_EQ(jobs[1]["lo_key"], 60);
  EXPECT_EQ(jobs[1]["hi_key"], 72);
  EXPECT_EQ(jobs[1]["root_key"], 72);
  EXPECT_EQ(jobs[2]["root_key"], 60);
  EXPECT_EQ(jobs[3]["root_key"], 62);
  EXPECT_EQ(jobs[4]["rr_count"], 3);
  EXPECT_EQ(jobs[4]["capture_velocity"], 10);
  // The id becomes text even when given as a number. Where it is absent, it is built from the
  // zone's position counted from 1, hence zone_6 for the sixth.
  EXPECT_EQ(jobs[4]["id"], "7");
  // A null group is not the same as a missing one: it turns into the text "None", while the first
  // zone, with no group at all, gets "default".
  EXPECT_EQ(jobs[4]["group"], "None");
  EXPECT_EQ(jobs[5]["id"], "zone_6");
  EXPECT_THROW(build_sampling_jobs({{"mode", "custom"}, {"zones", {5}}}), ValueError);
}

// The zones come from the first of the plan's keys that holds any, read
// where they lie; a plan that names none plans no take, one that is no list
// is refused with what it held.
TEST(BuildSamplingJobs, CustomZonesComeFromTheFirstKeyThatHoldsAny) {
  const Json zone = {{"root_key", 62}};
  const Json other = {{"root_key", 65}};
  struct Case {
    const char* what;
    Json plan;
    std::vector<std::int64_t> roots;  // of the takes, in order
  } cases[] = {
      {"sampling_plan", {{"sampling_plan", {zone, other}}, {"zones", {other}}}, {62, 65}},
      {"samplingPlan", {{"samplingPlan", {zone}}}, {62}},
      {"an empty sampling_plan gives way to zones", {{"sampling_plan", Json::array()}, {"zones", {other}}}, {65}},
      {"a null sampling_plan gives way to zones", {{"sampling_plan", nullptr}, {"zones", {zone}}}, {62}},
      {"null zones", {{"sampling_plan", nullptr}, {"zones", nullptr}}, {}},
      {"nothing", Json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json payload = c.plan;
    payload["mode"] = "custom";
    std::vector<std::int64_t> roots;
    for (const Json& job : build_sampling_jobs(payload)) roots.push_back(job["root_key"].get<std::int64_t>());
    EXPECT_EQ(roots, c.roots);
  }
  for (const Json& plan : {Json{{"sampling_plan", 5}}, Json{{"zones", "zones"}}}) {
    Json payload = plan;
    payload["mode"] = "custom";
    try {
      build_sampling_jobs(payload);
      ADD_FAILURE() << plan;
    } catch (const ValueError& e) {
      // Only the fixed start is compared, since the rest of the message varies with the refused
      // value.
      EXPECT_EQ(std::string(e.what()).rfind("sampling plan must be a list of zones, got ", 0), 0u) << e.what();
    }
  }
}

TEST(BuildSamplingJobs, CustomNamesCleanedUniqueAndSorted) {
  // Folders are dropped and the extension becomes .wav, though .WAV keeps its capitals. A name of
  // dots alone becomes "sample", and ".wav" becomes "wav.wav". An empty output_filename selects
  // the generated name and hides outputFileName, while a null one lets it through. The line break
  // and control character in the last name collapse or vanish, so neither reaches a file name.
  const Json zones = {{{"outputFileName", "Kick.aif"}, {"sequence_index", 2}},
                      {{"output_filename", "../takes/kick.WAV"}, {"sequence_index", 0}},
                      {{"output_filename", "a:b?.wav"}, {"sequence_index", 1}},
                      {{"output_filename", "..."}},
                      {{"output_filename", ".wav"}},
                      {{"output_filename", ""}, {"outputFileName", "ignored.wav"}, {"root_key", 60}},
                      {{"output_filename", nullptr}, {"outputFileName", "KICK.wav"}},
                      {{"output_filename", "Evil\r\nName\x01.wav"}}};
  testing::internal::CaptureStdout();
  const auto jobs = build_sampling_jobs({{"mode", "custom"}, {"project_name", "P"}, {"zones", zones}});
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> names;
  for (const auto& j : jobs) names.push_back(j["output_filename"]);
  // Names are made unique in plan order, then sorted by sequence_index (0, 1, 2, then
  // the positions 3.. of the others).
  EXPECT_EQ(names, (std::vector<std::string>{"kick_2.WAV", "a_b.wav", "Kick.wav", "sample.wav", "wav.wav",
                                             "P_C4_v-127.wav", "KICK_3.wav", "Evil_Name.wav"}));
  EXPECT_EQ(out, "[SAMPLING] naming collision \u2014 appended suffix: kick_2.WAV\n"
                 "[SAMPLING] naming collision \u2014 appended suffix: KICK_2.wav\n"
                 "[SAMPLING] naming collision \u2014 appended suffix: KICK_3.wav\n");
}

TEST(Pick, FirstNonNull) {
  const Json n = nullptr, zero = 0, five = 5, nine = 9;
  // Zero is a value, not an absence, so the search stops there and five is not reached. A test for
  // truth instead of null would return 5.
  EXPECT_EQ(pick({&n, &zero, &five}, nine), 0);
  EXPECT_EQ(pick({&n, &n}, nine), 9);
  // With no candidates the fallback is returned as it is, even when it is null itself.
  EXPECT_TRUE(pick({}, n).is_null());
}

}  // namespace
}  // namespace qm::sampling
