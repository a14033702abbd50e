// Which file every cell of a drum kit plays: drum names, shared sources,
// case-insensitive clashes, names from the source, and the matrix paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "formats/tx16wx/txperf_sample_plan.hpp"

namespace qm::formats::tx16wx {
namespace {

// The extra fields are applied last, so they overwrite the null defaults. A plain cell is
// therefore untrimmed and has no capture velocity of its own, and a test passes only the fields it
// is about.
Json cell(Json rr, Json source, Json extra = Json::object()) {
  Json c = {{"rrIndex", std::move(rr)},
            {"sourcePath", std::move(source)},
            {"captureVelocity", nullptr},
            {"start", nullptr},
            {"end", nullptr}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// Each key gets exactly one velocity layer. With captureVelocity left null, the layer's
// highVelocity supplies the number in the file name, which is why the default of 127 shows up as
// V127. Passing nullptr for high leaves the layer without a velocity to name by.
Json key(Json note, Json name, Json icon, Json cells, Json high = 127) {
  return {{"midiNote", std::move(note)},
          {"name", std::move(name)},
          {"iconId", std::move(icon)},
          {"velocityLayers",
           Json::array({{{"lowVelocity", 1}, {"highVelocity", std::move(high)}, {"roundRobins", std::move(cells)}}})}};
}

Json kit(Json keys) { return {{"kitName", "K"}, {"keys", std::move(keys)}}; }

// Pairs stay in the order the plan iterates them, so comparing against a vector checks the order
// of the entries as well as their content.
std::vector<std::pair<std::string, std::string>> entries(const SamplePlanResult& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, target] : plan.sample_plan) out.emplace_back(plan_key_text(k), target);
  return out;
}

// Drops the cell addresses and keeps the paths in address order. A note that has no entry makes
// at() throw, which fails the test instead of comparing an empty list.
std::vector<std::string> paths_of(const SamplePlanResult& plan, std::int64_t note) {
  std::vector<std::string> out;
  for (const auto& [address, path] : plan.wave_paths_by_note.at(note)) out.push_back(path);
  return out;
}

TEST(TxperfSamplePlan, WorkedExample) {
  const Json model = kit(Json::array({
      key(40, "", nullptr, Json::array({cell(1, "/rec/k1.wav")})),
      key(36, "Kick", "kick", Json::array({cell(1, "/rec/k1.wav"), cell(2, "/rec/k2.wav")})),
      key(38, "Kick", "kick", Json::array({cell(1, "/rec/k3.wav")})),
  }));
  const SamplePlanResult plan = plan_sample_files(model, {});
  // Key 40 is listed first, yet k1.wav takes its name from key 36, so list order does not decide
  // who names a shared source. k3.wav on note 38 also wants BD_Kick_V127_RR1, which k1.wav already
  // holds, so note, velocity and round robin are appended as _N38_V127_RR1.
  EXPECT_EQ(entries(plan), (std::vector<std::pair<std::string, std::string>>{
                               {"/rec/k1.wav", "Samples/BD_Kick_V127_RR1.wav"},
                               {"/rec/k2.wav", "Samples/BD_Kick_V127_RR2.wav"},
                               {"/rec/k3.wav", "Samples/BD_Kick_V127_RR1_N38_V127_RR1.wav"}}));
  EXPECT_EQ(paths_of(plan, 36),
            (std::vector<std::string>{"../Samples/BD_Kick_V127_RR1.wav", "../Samples/BD_Kick_V127_RR2.wav"}));
  EXPECT_EQ(paths_of(plan, 38), (std::vector<std::string>{"../Samples/BD_Kick_V127_RR1_N38_V127_RR1.wav"}));
  // Note 40 plays the same source as the first cell of note 36, so it points at that file and adds
  // no entry to the plan.
  EXPECT_EQ(paths_of(plan, 40), (std::vector<std::string>{"../Samples/BD_Kick_V127_RR1.wav"}));
  // An address is the layer and the cell's place in it, both counted from zero, so {0, 1} is the
  // k2.wav cell.
  EXPECT_EQ(plan.wave_paths_by_note.at(36).count({0, 1}), 1u);

  // The third argument controls only the "../" prefix of the wave paths; the file names stay the
  // same.
  const SamplePlanResult flat = plan_sample_files(model, {}, false);
  EXPECT_EQ(paths_of(flat, 36),
            (std::vector<std::string>{"Samples/BD_Kick_V127_RR1.wav", "Samples/BD_Kick_V127_RR2.wav"}));
}

TEST(TxperfSamplePlan, EmptyModelsAndKeysWithoutIntegerNotes) {
  // A note given as text, as the float 36.0 or as null makes the key drop out silently, without an
  // error, even though its cells are otherwise usable.
  for (const Json& model : {Json::object(), kit(Json::array()),
                            kit(Json::array({key("36", "Kick", "kick", Json::array({cell(1, "/a.wav")})),
                                             key(36.0, "Kick", "kick", Json::array({cell(1, "/a.wav")})),
                                             key(nullptr, "Kick", "kick", Json::array({cell(1, "/a.wav")}))}))}) {
    const SamplePlanResult plan = plan_sample_files(model, {});
    EXPECT_TRUE(plan.sample_plan.empty()) << model.dump();
    EXPECT_TRUE(plan.wave_paths_by_note.empty()) << model.dump();
  }
}

TEST(TxperfSamplePlan, TrimsDecideWhatIsShared) {
  const Json model = kit(Json::array(
      {key(36, "Kick", "kick",
           Json::array({cell(1, "/a.wav"), cell(2, "/a.wav"), cell(3, "/a.wav", {{"start", 100}, {"end", 900}}),
                        cell(4, "/a.wav", {{"start", 100}, {"end", 900}}),
                        cell(1, "/a.wav", {{"start", 0}, {"end", 500}})}))}));
  const SamplePlanResult plan = plan_sample_files(model, {});
  // Start and end belong to a source's identity. Cells 1 and 2 share the untrimmed file, and cells
  // 3 and 4 share the 100 to 900 cut, named after RR3 because cell 3 comes first. The 0 to 500 cut
  // is new but repeats rrIndex 1, so its plain name is taken and it gets the _N36_V127_RR1 suffix.
  EXPECT_EQ(entries(plan), (std::vector<std::pair<std::string, std::string>>{
                               {"/a.wav", "Samples/BD_Kick_V127_RR1.wav"},
                               {"('/a.wav', 100, 900)", "Samples/BD_Kick_V127_RR3.wav"},
                               {"('/a.wav', 0, 500)", "Samples/BD_Kick_V127_RR1_N36_V127_RR1.wav"}}));
  // All five cells keep a path although two have rrIndex 1, so rrIndex alone cannot serve as the
  // address.
  EXPECT_EQ(paths_of(plan, 36),
            (std::vector<std::string>{"../Samples/BD_Kick_V127_RR1.wav", "../Samples/BD_Kick_V127_RR1.wav",
                                      "../Samples/BD_Kick_V127_RR3.wav", "../Samples/BD_Kick_V127_RR3.wav",
                                      "../Samples/BD_Kick_V127_RR1_N36_V127_RR1.wav"}));
}

TEST(TxperfSamplePlan, ClashesIgnoreLetterCaseAndCountOn) {
  const Json model = kit(Json::array({
      key(36, "Kick", "kick", Json::array({cell(1, "/a.wav")})),
      key(37, "kick", "kick", Json::array({cell(1, "/b.wav"), cell(1, "/c.wav"), cell(1, "/d.wav")})),
  }));
  const SamplePlanResult plan = plan_sample_files(model, {});
  // BD_kick and BD_Kick differ only in case and would be one file on a case-insensitive file
  // system, so b.wav gets the long suffix. c.wav and d.wav produce that same long name again, so a
  // counter is added, starting at _2.
  EXPECT_EQ(entries(plan), (std::vector<std::pair<std::string, std::string>>{
                               {"/a.wav", "Samples/BD_Kick_V127_RR1.wav"},
                               {"/b.wav", "Samples/BD_kick_V127_RR1_N37_V127_RR1.wav"},
                               {"/c.wav", "Samples/BD_kick_V127_RR1_N37_V127_RR1_2.wav"},
                               {"/d.wav", "Samples/BD_kick_V127_RR1_N37_V127_RR1_3.wav"}}));
}

TEST(TxperfSamplePlan, NamesFromTheSourceWithoutAStem) {
  const Json model = kit(Json::array({
      key(36, "Snare", nullptr, Json::array({cell(1, "/rec/Snare 01.aif")})),
      key(37, "", "snare", Json::array({cell(1, "/rec/.hidden")})),
      key(38, "Snare", "snare", Json::array({cell(1, "/rec/x.wav")}), nullptr),
      key(39, "Snare", "snare", Json::array({cell(1, ""), cell(2, nullptr)}), nullptr),
      key(40, "Snare", "snare", Json::array({cell(1, "/rec/y.wav", {{"captureVelocity", 90.7}})})),
  }));
  const SamplePlanResult plan = plan_sample_files(model, {});
  // Without an icon or a velocity, the source's own file name is used with its extension replaced
  // by .wav, and .hidden loses its leading dot. A fractional capture velocity is cut, not rounded:
  // 90.7 gives V90.
  EXPECT_EQ(entries(plan),
            (std::vector<std::pair<std::string, std::string>>{{"/rec/Snare 01.aif", "Samples/Snare 01.wav"},
                                                              {"/rec/.hidden", "Samples/hidden.wav"},
                                                              {"/rec/x.wav", "Samples/x.wav"},
                                                              {"/rec/y.wav", "Samples/SD_Snare_V90_RR1.wav"}}));
  // Neither cell of note 39 has an entry in the sample plan, yet both get a path based on the name
  // sample. The second clashes with the first and gets _N39_RR2, with no V part because the layer
  // has no velocity.
  EXPECT_EQ(paths_of(plan, 39), (std::vector<std::string>{"../Samples/sample.wav", "../Samples/sample_N39_RR2.wav"}));
}

TEST(TxperfSamplePlan, CellsThatCannotBeNamedEndThePlan) {
  // A null rrIndex throws even for the very first cell, where no clash needs resolving.
  EXPECT_THROW(plan_sample_files(kit(Json::array({key(36, "Kick", "kick", Json::array({cell(nullptr, "/a.wav")}))})),
                                 {}),
               ValueError);
  // A capture velocity that is text is an error; unlike null, it does not fall back to the layer's
  // 127.
  EXPECT_THROW(plan_sample_files(kit(Json::array({key(36, "Kick", "kick",
                                                      Json::array({cell(1, "/a.wav", {{"captureVelocity", "x"}})}))})),
                                 {}),
               ValueError);
}

}  // namespace
}  // namespace qm::formats::tx16wx
