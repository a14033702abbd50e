// The capture keys of a native run and the manifest check over real float
// WAVs in a real session's render folder.
#include <gmock/gmock.h>

#include "native_support.hpp"
#include "sampling/native/native_render_plan.hpp"

namespace qm::sampling::test {
namespace {

// An empty result means the call was accepted, which several tests below compare against. Only
// SamplingSessionError is turned into text; other exceptions escape and fail the test.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SamplingSessionError& e) {
    return e.what();
  }
  return "";
}

// Builds a payload of ready-made jobs from rows of note, velocity and an optional round robin. A
// null leaves the field out, so {nullptr, 100} becomes a job with only a velocity. Each row needs
// at least two entries, since both are read unchecked.
Json precomputed(const std::vector<std::vector<Json>>& keys) {
  Json jobs = Json::array();
  for (const auto& k : keys) {
    Json job = Json::object();
    if (!k[0].is_null()) job["note"] = k[0];
    if (!k[1].is_null()) job["velocity"] = k[1];
    if (k.size() > 2) job["rr"] = k[2];
    jobs.push_back(job);
  }
  return Json{{"precomputed_jobs", jobs}};
}

TEST(NativePlanKeys, FollowTheJobBuilder) {
  // The default grid: 36 to 84 in steps of 6 at velocity 127.
  const Json keys = expected_plan_keys(nullptr);
  // From 36 to 84 in steps of 6 both ends count: 48 / 6 + 1 = 9 keys. A null payload and an empty
  // object must give the same grid.
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys.front(), Json::parse("[36, 127, 1]"));
  EXPECT_EQ(keys.back(), Json::parse("[84, 127, 1]"));
  EXPECT_EQ(expected_plan_keys(Json::object()), keys);
  // Two notes, two velocities and two round robins multiply to 8 keys.
  EXPECT_EQ(
      expected_plan_keys(
          Json{{"start_note", 60}, {"end_note", 61}, {"step_size", 1}, {"velocities", {40, 100}}, {"round_robins", 2}})
          .size(),
      8u);
  // Custom zones go through the same builder.
  const Json custom{{"mode", "custom"},
                    {"sampling_plan", Json::parse(R"([{"lo_key": 40, "hi_key": 50, "root_key": 45, "lo_vel": 1,
                                                      "hi_vel": 90}])")}};
  // The zone spans keys 40 to 50 and velocities 1 to 90, yet it is captured once, at its root key
  // and its highest velocity.
  EXPECT_EQ(expected_plan_keys(custom), Json::parse("[[45, 90, 1]]"));
}

TEST(NativePlanKeys, IntegerReadingAndSkippedJobs) {
  // Number texts are read, fractions are cut (100.9 becomes 100) and booleans count as 1 and 0. A
  // job with a missing note, the text "abc" or the round robin text "2.0" is skipped without an
  // error, so four of the seven jobs remain.
  Json payload = precomputed(
      {{"60", 100.9}, {61, 100, 2}, {62, 100, "3"}, {nullptr, 100}, {"abc", 100}, {63, 100, "2.0"}, {64, true, false}});
  // A job without rr counts as round robin 0.
  EXPECT_EQ(expected_plan_keys(payload), Json::parse("[[60, 100, 0], [61, 100, 2], [62, 100, 3], [64, 1, 0]]"));
}

TEST(NativePlanKeys, RefusesWhatMidiCannotCarryBeforeDuplicates) {
  // The corners 0/1 and 127/127 are allowed. The range check covers note and velocity only, so a
  // round robin of -4 passes.
  EXPECT_EQ(refusal_of([] { expected_plan_keys(precomputed({{0, 1}, {127, 127}, {60, 1, -4}})); }), "");
  // Six jobs are out of range, but the message names the first four in plan order and gives no
  // count for the rest. The last job also repeats the first, and the range refusal still comes
  // first.
  EXPECT_EQ(refusal_of([] {
              expected_plan_keys(precomputed({{60, 0}, {128, 100}, {-1, 5}, {60, 128}, {61, 0}, {60, 0}}));
            }),
            "The sampling plan asks for values MIDI cannot carry (note 60 velocity 0, note 128 velocity 100, "
            "note -1 velocity 5, note 60 velocity 128).");
  // Each repeat after the first capture is named, so a key that occurs three times appears twice
  // in the message. Round robin 2 of the same note is a separate capture.
  EXPECT_EQ(refusal_of([] {
              expected_plan_keys(
                  precomputed({{60, 100, 1}, {60, 100, 2}, {60, 100, 1}, {61, 90, 1}, {60, 100, 1}, {61, 90, 1}}));
            }),
            "The sampling plan captures the same note twice (note 60 velocity 100 rr 1, note 60 velocity 100 rr 1, "
            "note 61 velocity 90 rr 1). Native Create Samples needs one capture per note, velocity and round robin.");
}

// ---------------------------------------------------------------------------
// Manifest

class NativeManifest : public NativeRootTest {
 protected:
  void SetUp() override {
    NativeRootTest::SetUp();
    session_ = open_session(48000, 2);
    dir_ = session_->render_dir;
  }
  // A 0.1 s stereo float render: a sine, or silence.
  void render(const std::string& name, bool sounding = true, int frames = 4800) {
    // A sounding render holds 0.5 in both channels and a silent one holds exact zeros. The vector
    // needs two values per frame because the file is stereo.
    write_float_wav(dir_ / name, 48000, 2,
                    std::vector<float>(static_cast<std::size_t>(frames) * 2, sounding ? 0.5f : 0.0f));
  }
  // The two pointers choose the mode. Without expected keys there is no plan comparison, and
  // without a silent list a silent render is refused instead of being set aside.
  std::string refusal(const Json& items, const Json* expected = nullptr, Json* silent = nullptr) {
    return refusal_of([&] { validate_manifest(*session_, items, 48000, 2, expected, silent); });
  }
  std::shared_ptr<SamplingSession> session_;
  fs::path dir_;
};

TEST_F(NativeManifest, ValidatedItemsKeepTheirFieldsWithIntegersAndPath) {
  sox_render(dir_ / "a.wav", 48000, 2, 0.1);
  sox_render(dir_ / "b.wav", 48000, 2, 0.1);
  sox_render(dir_ / "l.wav", 48000, 2, 0.1);
  // The first item brings its own path and ambience_path. The output must point into the render
  // folder and drop the ambience path, so a manifest cannot choose which file is read.
  const Json items = Json::parse(R"([
    {"path": "/etc/passwd", "index": 0, "note": "64", "file": "a.wav", "velocity": 100, "ambience_path": "/x",
     "hold_seconds": 1.0},
    {"file": "b.wav", "velocity": 100, "note": 65, "round_robin": 2.0},
    {"index": 5, "kind": "legato", "source_note": "48", "note": 50, "velocity": 100, "round_robin": 1, "file": "l.wav"}
  ])");
  const Json before = items;
  const Json out = validate_manifest(*session_, items, 48000, 2);
  EXPECT_EQ(items, before);  // the manifest itself is not changed
  ASSERT_EQ(out.size(), 3u);
  const std::string a = (dir_ / "a.wav").string(), b = (dir_ / "b.wav").string(), l = (dir_ / "l.wav").string();
  // The dumps are compared as text because Json equality treats 2 and 2.0 as the same number. This
  // way the round robin 2.0 of the second item really has to come out as the integer 2.
  EXPECT_EQ(out[0].dump(), Json::parse(R"({"path": ")" + a + R"(", "index": 0, "note": 64, "file": "a.wav",
      "velocity": 100, "hold_seconds": 1.0, "round_robin": 0})")
                               .dump());
  EXPECT_EQ(out[1].dump(), Json::parse(R"({"file": "b.wav", "velocity": 100, "note": 65, "round_robin": 2,
      "path": ")" + b + R"("})")
                               .dump());
  EXPECT_EQ(out[2]["path"], l);
  // Only the listed number fields are rewritten: the source note is checked as an integer but
  // handed on as the text it came in.
  EXPECT_EQ(out[2]["source_note"], "48");
}

TEST_F(NativeManifest, RefusalsInCheckOrder) {
  // Both files are valid, so a row that names them can only fail on its manifest fields.
  render("a.wav");
  render("b.wav");
  struct Case {
    const char* items;
    const char* message;
  };
  // Several rows break more than one rule to pin down which is reported. Note 128 with velocity 0
  // is reported as a note error, and a legato item without a round robin fails on its missing
  // source note. Moving a check in the validator changes these messages.
  for (const Case& c : std::vector<Case>{
           {"[]", "The sampling manifest is empty."},
           {R"({"note": 60})", "The sampling manifest is empty."},
           {"[[60, 100]]", "Malformed sampling manifest item."},
           {R"([{"velocity": 100, "file": "a.wav"}])", "Malformed sampling manifest item: 'note'"},
           {R"([{"note": 60, "file": "a.wav"}])", "Malformed sampling manifest item: 'velocity'"},
           {R"([{"note": 128, "velocity": 0, "file": "a.wav"}])", "Note out of range: 128"},
           {R"([{"note": 60, "velocity": 0, "file": "a.wav"}])", "Velocity out of range: 0"},
           {R"([{"note": 60, "velocity": 100, "round_robin": -1, "file": "a.wav"}])", "Round robin out of range: -1"},
           {R"([{"note": 60, "velocity": 100, "round_robin": 1, "file": "a.wav"},
                {"note": 60, "velocity": 100, "round_robin": 1, "file": "b.wav"}])",
            "Duplicate render for note 60 velocity 100 round robin 1."},
           // The key is remembered before the file is looked at.
           {R"([{"note": 61, "velocity": 100, "file": "../a.wav"}, {"note": 60, "velocity": 100, "file": "a.wav"}])",
            "Invalid render file name: '../a.wav'"},
           {R"([{"note": 60, "velocity": 100, "kind": "legato", "file": "a.wav"}])",
            "Malformed legato manifest item: 'source_note'"},
           {R"([{"note": 60, "velocity": 100, "kind": "legato", "source_note": "x", "file": "a.wav"}])",
            "Malformed legato manifest item: invalid literal for int() with base 10: 'x'"},
           {R"([{"note": 50, "velocity": 100, "kind": "legato", "source_note": 48, "round_robin": 1, "file": "a.wav"},
                {"note": 50, "velocity": 100, "kind": "legato", "source_note": 48, "round_robin": 1, "file": "b.wav"}])",
            "Duplicate legato render 48->50 velocity 100."},
           // A capital L makes a note render.
           {R"([{"note": 60, "velocity": 100, "kind": "Legato", "file": "missing.wav"}])",
            "Missing render for note 60 velocity 100 round robin 0."},
       }) {
    EXPECT_EQ(refusal(Json::parse(c.items)), c.message) << c.items;
  }
  // The text "2.0" is refused here, while the plain number 2.0 is accepted as a round robin in the
  // test above.
  EXPECT_THAT(refusal(Json::parse(R"([{"note": "2.0", "velocity": 1, "file": "a.wav"}])")),
              ::testing::StartsWith("Malformed sampling manifest item: "));
  // Legato round robins 1 and 2 of one transition are two renders.
  EXPECT_EQ(refusal(Json::parse(R"([
      {"note": 50, "velocity": 100, "kind": "legato", "source_note": 48, "round_robin": 1, "file": "a.wav"},
      {"note": 50, "velocity": 100, "kind": "legato", "source_note": 48, "round_robin": 2, "file": "b.wav"}])")),
            "");
}

TEST_F(NativeManifest, SilentRendersAreSetAsideOrRefused) {
  render("loud.wav");
  render("quiet.wav", false);
  render("lquiet.wav", false);
  const Json items = Json::parse(R"([
      {"note": 60, "velocity": 100, "round_robin": 1, "file": "quiet.wav"},
      {"note": 61, "velocity": 100, "round_robin": 1, "file": "loud.wav"},
      {"note": 50, "velocity": 90, "kind": "legato", "source_note": 48, "file": "lquiet.wav"}])");
  // Without a silent list the first silent render ends the check, even though a sounding one
  // follows.
  EXPECT_EQ(refusal(items), "Render for note 60 velocity 100 round robin 1 is silent.");
  EXPECT_EQ(refusal(Json::array({items[2]})), "Legato render 48->50 velocity 90 is silent.");

  Json silent = Json::array();
  // The plan lists only the plain notes. The legato render is not in it and still does not count
  // as an extra one.
  const Json expected = Json::parse("[[60, 100, 1], [61, 100, 1]]");
  const Json out = validate_manifest(*session_, items, 48000, 2, &expected, &silent);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["file"], "loud.wav");
  // The silent capture still counts as delivered.
  EXPECT_EQ(silent, Json::parse(R"([[60, 100, 1], ["L", 48, 50, 90]])"));

  // Setting silent renders aside has a limit: if nothing sounding is left, the manifest is
  // refused. The list is filled all the same, so the caller can still see which two were silent.
  Json all_silent = Json::array();
  EXPECT_EQ(refusal(Json::array({items[0], items[2]}), nullptr, &all_silent),
            "Every rendered note is silent - is the instrument producing sound?");
  EXPECT_EQ(all_silent.size(), 2u);
}

TEST_F(NativeManifest, PlanComparison) {
  Json items = Json::array();
  for (int n = 60; n < 62; ++n) {
    const std::string name = "n" + std::to_string(n) + ".wav";
    render(name);
    items.push_back(Json{{"note", n}, {"velocity", 100}, {"round_robin", 1}, {"file", name}});
  }
  // Notes 10 to 17 are missing, which makes eight. The message names six and counts the other 2.
  Json eight_missing = Json::parse(R"([[60, 100, 1], [61, 100, 1]])");
  for (int n = 10; n < 18; ++n) eight_missing.push_back(Json::array({n, 20, 1}));
  EXPECT_EQ(refusal(items, &eight_missing),
            "The sampling plan was not fully rendered: note 10 velocity 20 rr 1, note 11 velocity 20 rr 1, "
            "note 12 velocity 20 rr 1, note 13 velocity 20 rr 1, note 14 velocity 20 rr 1, "
            "note 15 velocity 20 rr 1 (and 2 more).");
  // The missing keys are given from 17 down to 12 but reported in ascending order. Exactly six fit
  // the message, so no count follows.
  Json six_missing = Json::parse(R"([[60, 100, 1], [61, 100, 1]])");
  for (int n = 17; n >= 12; --n) six_missing.push_back(Json::array({n, 20, 1}));
  EXPECT_EQ(refusal(items, &six_missing),
            "The sampling plan was not fully rendered: note 12 velocity 20 rr 1, note 13 velocity 20 rr 1, "
            "note 14 velocity 20 rr 1, note 15 velocity 20 rr 1, note 16 velocity 20 rr 1, "
            "note 17 velocity 20 rr 1.");
  // Missing before extra.
  const Json one_other = Json::parse("[[60, 100, 1], [70, 100, 1]]");
  EXPECT_THAT(refusal(items, &one_other), ::testing::StartsWith("The sampling plan was not fully rendered: note 70"));
  // The plan leaves out note 60, which the manifest delivers. Nothing is missing here, so the
  // surplus render is what gets reported.
  const Json fewer = Json::parse("[[61, 100, 1]]");
  EXPECT_EQ(refusal(items, &fewer),
            "The manifest contains renders the plan did not ask for: note 60 velocity 100 rr 1.");
  // Texts and repeats in the expected keys.
  const Json texts = Json::parse(R"([["60", "100", "1"], [61, 100, 1], [61, 100, 1]])");
  EXPECT_EQ(refusal(items, &texts), "");
  EXPECT_EQ(refusal(items), "");
}

TEST_F(NativeManifest, ExtraListNamesSixWithoutACount) {
  Json items = Json::array();
  for (int n = 60; n < 68; ++n) {
    const std::string name = "n" + std::to_string(n) + ".wav";
    render(name);
    items.push_back(Json{{"note", n}, {"velocity", 100}, {"file", name}});
  }
  // An empty plan is not the same as no plan. It asks for nothing, so all eight renders are extra,
  // whereas a null pointer would skip the comparison.
  const Json none = Json::array();
  EXPECT_EQ(refusal(items, &none),
            "The manifest contains renders the plan did not ask for: note 60 velocity 100 rr 0, note 61 velocity 100 "
            "rr 0, note 62 velocity 100 rr 0, note 63 velocity 100 rr 0, note 64 velocity 100 rr 0, note 65 velocity "
            "100 rr 0.");
}

TEST_F(NativeManifest, AmbienceTakesOfAnAmbienceSession) {
  // This session has an ambience bus, unlike the one from the fixture, which serves as the
  // counterpart at the end of the test.
  auto amb = open_session(48000, 2, 1);
  const fs::path d = amb->render_dir;
  for (const char* name : {"a.wav", "a_a.wav", "b.wav", "c.wav"}) sox_render(d / name, 48000, 2, 0.1);
  // Two different defects: b_a.wav has the full 4800 frames but is silent, while c_a.wav sounds
  // but is one frame shorter than its dry render.
  write_float_wav(d / "b_a.wav", 48000, 2, std::vector<float>(2 * 4800, 0.0f));
  write_float_wav(d / "c_a.wav", 48000, 2, std::vector<float>(2 * 4799, 0.5f));
  Json items = Json::parse(R"([
      {"note": 60, "velocity": 100, "file": "a.wav", "ambience_file": "a_a.wav", "ambience_path": "/etc/passwd",
       "x": 1},
      {"note": 61, "velocity": 100, "file": "b.wav", "ambience_file": "b_a.wav"}])");
  Json silent_ambience = Json::array();
  const Json out = validate_manifest(*amb, items, 48000, 2, nullptr, nullptr, &silent_ambience);
  ASSERT_EQ(out.size(), 2u);
  // The ambience path is built from ambience_file and the render folder, replacing the one the
  // manifest supplied. Unknown fields such as x are kept.
  const Json first{{"note", 60},
                   {"velocity", 100},
                   {"file", "a.wav"},
                   {"ambience_file", "a_a.wav"},
                   {"x", 1},
                   {"round_robin", 0},
                   {"path", (d / "a.wav").string()},
                   {"ambience_path", (d / "a_a.wav").string()}};
  EXPECT_EQ(out[0].dump(), first.dump());
  // A silent ambience take does not cost the dry render: the item stays, loses only its ambience
  // path, and its key goes to the separate list.
  EXPECT_FALSE(out[1].contains("ambience_path"));
  EXPECT_EQ(silent_ambience, Json::parse("[[61, 100, 0]]"));
  // Added only now, because the length mismatch refuses the whole manifest and the checks above
  // need an accepted one.
  items.push_back(Json{{"note", 62}, {"velocity", 100}, {"file", "c.wav"}, {"ambience_file", "c_a.wav"}});
  EXPECT_EQ(refusal_of([&] { validate_manifest(*amb, items, 48000, 2); }),
            "Ambience render for note 62 velocity 100 round robin 0 has 4799 frames, its dry render 4800.");
  // Without an ambience bus the ambience fields play no part.
  sox_render(dir_ / "a.wav", 48000, 2, 0.1);
  // The file zz_a.wav was never written. The item is accepted anyway, so its ambience file is not
  // looked up in a session without the bus.
  const Json plain = validate_manifest(
      *session_, Json::parse(R"([{"note": 60, "velocity": 100, "file": "a.wav", "ambience_file": "zz_a.wav"}])"), 48000,
      2);
  EXPECT_FALSE(plain[0].contains("ambience_path"));
}

}  // namespace
}  // namespace qm::sampling::test
